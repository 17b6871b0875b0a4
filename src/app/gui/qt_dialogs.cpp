#include "app/gui/qt_dialogs.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#include "app/gui/windows.h"

namespace lagunor::gui {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(DisplayLines(text)); }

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
  if (answerer) {
    box.show();
    const MsgAnswer answer = answerer(box);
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
