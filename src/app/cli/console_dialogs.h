#pragma once
// The command line's user dialogs: every message box is printed with its
// caption and text; questions are answered by --yes/--no or asked on the
// terminal; status lines are printed as they change (unless quiet).
#include <cstdio>
#include <string>

#include "shell/dialogs.h"

namespace lagunor::cli {

enum class AnswerPolicy { Ask, Yes, No };

class ConsoleDialogs : public UserDialogs {
 public:
  ConsoleDialogs(AnswerPolicy policy, bool quiet, std::FILE* out = stdout, std::FILE* err = stderr,
                 std::FILE* in = stdin);

  // True once a question could not be asked (no terminal and no --yes/--no):
  // it was answered with the cautious choice and the run must end in error.
  bool Unanswered() const { return unanswered_; }

  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override;
  void SetCommStatusText(const std::string& text) override;
  void SetCommPortText(const std::string& text) override;
  void SetButtonsEnabled(bool) override {}
  void SetVersionText(const std::string&) override {}
  void SetMainCaption(const std::string&) override {}
  void ShowProgressWindow() override {}
  void CloseProgressWindow() override;
  void SetProgressEnabled(bool) override {}
  void SetProgressCaption(const std::string&) override {}
  void SetProgressStatusText(const std::string& text) override;
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgressValue(int value) override;

 private:
  void Line(const std::string& text);
  MsgAnswer Ask(MsgButtons buttons);

  AnswerPolicy policy_;
  bool quiet_;
  std::FILE* out_;
  std::FILE* err_;
  std::FILE* in_;
  bool unanswered_ = false;
  std::string comm_status_, comm_port_, progress_status_;
  int progress_min_ = 0, progress_max_ = 100, progress_shown_ = -1;
};

// Message texts use CR LF between lines; on a terminal a line break.
std::string ConsoleText(const std::string& text);

}  // namespace lagunor::cli
