// The application object of the window tests: Qt Widgets on the offscreen
// platform, for the whole test program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

#include <memory>

namespace {

QtMessageHandler g_previous_handler = nullptr;

// The offscreen platform says, for every window shown, what it cannot do.
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith("This plugin does not support")) return;
  if (g_previous_handler) g_previous_handler(type, context, message);
}

class GuiAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_previous_handler = qInstallMessageHandler(QuietOffscreen);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[20] = "lagunor-gui-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// gtest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const kGuiApp =
    ::testing::AddGlobalTestEnvironment(new GuiAppEnvironment);

}  // namespace
