#pragma once
// The two windows of the program, drawn with Qt Widgets: the main window
// (Interface) and the upload progress window (frmUploadStatus). They hold no
// logic of their own: closing asks the core through `query_unload` and
// reports through `unload`; the buttons are wired by the front end.
#include <QDialog>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace lagunor::gui {

// Closing a window: asked first, then told.
struct CloseHooks {
  std::function<bool()> QueryUnload;  // false: closing is refused
  std::function<void()> Unload;        // the window has closed
};

class InterfaceWindow : public QWidget {
 public:
  explicit InterfaceWindow(QWidget* parent = nullptr);

  // Lays the controls out for the screen's logical DPI (done at creation).
  void LayOut(double logical_dpi);
  // Centres the window on its screen (step 3 of the load).
  void CentreOnScreen();

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* lblNewVersion = nullptr;
  QPushButton* cmdGo = nullptr;
  QLabel* lblCommStatus = nullptr;
  QPushButton* cmdExit = nullptr;
  QLabel* lblCommPort = nullptr;

  CloseHooks Hooks;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

class UploadStatusWindow : public QDialog {
 public:
  explicit UploadStatusWindow(QWidget* parent = nullptr);

  void LayOut(double logical_dpi);

  QProgressBar* ProgressBar = nullptr;
  QStatusBar* StatusBar = nullptr;

  CloseHooks Hooks;

  // Hides the window without asking (the core has unloaded it).
  void HideWindow();
  // Escape closes a dialog without a close event: route it through the same
  // question.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Disabled while the engine runs, the window takes no input but is drawn
  // as when enabled: a greyed status line would read as "stopped".
  void changeEvent(QEvent* event) override;

 private:
  QWidget* client_ = nullptr;
  bool hiding_ = false;
};

// The application's icon (drawn, so no image plugin is needed).
QIcon AppIcon();

}  // namespace lagunor::gui
