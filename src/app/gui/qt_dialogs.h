#pragma once
// The user-dialog seam on Qt Widgets: message boxes, the main window's
// status lines and buttons, and the progress window.
#include <functional>
#include <string>

#include "shell/dialogs.h"

class QMessageBox;
class QWidget;

namespace lagunor::gui {

class InterfaceWindow;
class UploadStatusWindow;

class QtDialogs : public UserDialogs {
 public:
  QtDialogs(InterfaceWindow& main, UploadStatusWindow& progress) : main_(main), progress_(progress) {}

  // Who answers the message boxes. Unset: the user, through the box's own
  // modal loop. Set (tests): the box is shown without a loop of its own and
  // the answerer is called with it; what it returns is the answer. It may run
  // events meanwhile, as a user would take time to read.
  std::function<MsgAnswer(QMessageBox& box)> Answerer;

  // The box as it would be shown, not yet shown (exact texts, icon, buttons).
  static void BuildMessageBox(QMessageBox& box, const std::string& text, const std::string& caption,
                              MsgButtons buttons, MsgIcon icon);
  // A box's answer from the button that was clicked.
  static MsgAnswer AnswerOf(const QMessageBox& box);

  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override;
  void SetCommStatusText(const std::string& text) override;
  void SetCommPortText(const std::string& text) override;
  void SetButtonsEnabled(bool enabled) override;
  void SetVersionText(const std::string& text) override;
  void SetMainCaption(const std::string& text) override;
  void ShowProgressWindow() override;
  void CloseProgressWindow() override;
  void SetProgressEnabled(bool enabled) override;
  void SetProgressCaption(const std::string& text) override;
  void SetProgressStatusText(const std::string& text) override;
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgressValue(int value) override;

 private:
  QWidget* BoxParent() const;

  InterfaceWindow& main_;
  UploadStatusWindow& progress_;
};

}  // namespace lagunor::gui
