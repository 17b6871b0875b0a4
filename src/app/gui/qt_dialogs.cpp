#include "app/gui/qt_dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#include "app/gui/windows.h"

namespace lagunor::gui {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(DisplayLines(text)); }

// While a box is up, the repeats of a key held down do not reach it: a key
// pressed before the box appeared (a Return that answered the box before,
// still held, or left down by a remote-control tool) must not answer it. A
// box stays until a key is pressed for it or a button is clicked.
//
// A repeat is a key event marked as one, or a press that comes with the
// same time stamp as the release of the same key just before it: that is
// how an X server repeats a key, and the toolkit does not always mark it.
class HeldKeyGuard : public QObject {
 public:
  explicit HeldKeyGuard(QMessageBox& box) : box_(box) { qApp->installEventFilter(this); }
  ~HeldKeyGuard() override { qApp->removeEventFilter(this); }
  HeldKeyGuard(const HeldKeyGuard&) = delete;
  HeldKeyGuard& operator=(const HeldKeyGuard&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || (widget != &box_ && !box_.isAncestorOf(widget))) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // One key event goes to the focus widget and then, unless taken, to its
    // parents: it is judged once.
    const Judged now{key, event->type(), key->key(), key->timestamp()};
    if (!(now == judged_)) {
      judged_ = now;
      drop_ = key->isAutoRepeat();
      if (event->type() == QEvent::KeyRelease) {
        released_ = key->key();
        released_at_ = key->timestamp();
      } else {
        drop_ = drop_ || (key->key() == released_ && key->timestamp() == released_at_);
        released_ = 0;
      }
    }
    return drop_;
  }

 private:
  QMessageBox& box_;
  struct Judged {
    const QKeyEvent* Event = nullptr;
    QEvent::Type Type = QEvent::None;
    int Key = 0;
    quint64 At = 0;
    bool operator==(const Judged&) const = default;
  };
  Judged judged_;
  bool drop_ = false;
  int released_ = 0;
  quint64 released_at_ = 0;
};

}  // namespace

void QtDialogs::BuildMessageBox(QMessageBox& box, const std::string& text, const std::string& caption,
                                MsgButtons buttons, MsgIcon icon) {
  box.setTextFormat(Qt::PlainText);
  box.setText(Q(text));
  box.setWindowTitle(QString::fromStdString(caption));
  switch (icon) {
    case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case MsgIcon::Critical: box.setIcon(QMessageBox::Critical); break;
    case MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
    case MsgIcon::Exclamation: box.setIcon(QMessageBox::Warning); break;
    case MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
  }
  switch (buttons) {
    case MsgButtons::Ok:
      box.setStandardButtons(QMessageBox::Ok);
      box.setDefaultButton(QMessageBox::Ok);
      box.setEscapeButton(QMessageBox::Ok);
      break;
    case MsgButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      box.setEscapeButton(QMessageBox::No);
      break;
    case MsgButtons::OkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      box.setEscapeButton(QMessageBox::Cancel);
      break;
  }
}

MsgAnswer QtDialogs::AnswerOf(const QMessageBox& box) {
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Yes: return MsgAnswer::Yes;
    case QMessageBox::No: return MsgAnswer::No;
    case QMessageBox::Cancel: return MsgAnswer::Cancel;
    case QMessageBox::Ok: return MsgAnswer::Ok;
    default: break;
  }
  // Closed some other way: the escape button's answer.
  switch (box.standardButton(box.escapeButton())) {
    case QMessageBox::No: return MsgAnswer::No;
    case QMessageBox::Cancel: return MsgAnswer::Cancel;
    default: return MsgAnswer::Ok;
  }
}

QWidget* QtDialogs::BoxParent() const {
  if (progress_.isVisible()) return &progress_;
  if (main_.isVisible()) return &main_;
  return nullptr;
}

MsgAnswer QtDialogs::MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                                MsgIcon icon) {
  QMessageBox box(BoxParent());
  BuildMessageBox(box, text, caption, buttons, icon);
  box.setWindowModality(Qt::ApplicationModal);
  const HeldKeyGuard guard(box);
  if (Answerer) {
    box.show();
    const MsgAnswer answer = Answerer(box);
    box.hide();
    return answer;
  }
  box.exec();
  return AnswerOf(box);
}

void QtDialogs::SetCommStatusText(const std::string& text) { main_.lblCommStatus->setText(Q(text)); }

void QtDialogs::SetCommPortText(const std::string& text) { main_.lblCommPort->setText(Q(text)); }

void QtDialogs::SetButtonsEnabled(bool enabled) {
  main_.cmdGo->setEnabled(enabled);
  main_.cmdExit->setEnabled(enabled);
}

void QtDialogs::SetVersionText(const std::string& text) { main_.lblNewVersion->setText(Q(text)); }

void QtDialogs::SetMainCaption(const std::string& text) { main_.setWindowTitle(QString::fromStdString(text)); }

void QtDialogs::ShowProgressWindow() {
  // A fresh window each time it is loaded.
  progress_.StatusBar->clearMessage();
  progress_.ProgressBar->setRange(0, 100);
  progress_.ProgressBar->setValue(0);
  progress_.setEnabled(true);
  progress_.show();
  progress_.raise();
  progress_.activateWindow();
}

void QtDialogs::CloseProgressWindow() { progress_.HideWindow(); }

void QtDialogs::SetProgressEnabled(bool enabled) { progress_.setEnabled(enabled); }

void QtDialogs::SetProgressCaption(const std::string& text) {
  progress_.setWindowTitle(QString::fromStdString(text));
}

void QtDialogs::SetProgressStatusText(const std::string& text) { progress_.StatusBar->showMessage(Q(text)); }

void QtDialogs::SetProgressRange(int minimum, int maximum) { progress_.ProgressBar->setRange(minimum, maximum); }

void QtDialogs::SetProgressValue(int value) { progress_.ProgressBar->setValue(value); }

}  // namespace lagunor::gui
