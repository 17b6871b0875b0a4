#include "app/cli/console_dialogs.h"

#include <unistd.h>

#include <cctype>

namespace lagunor::cli {

std::string ConsoleText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\r' ? '\n' : text[i];
  }
  return out;
}

ConsoleDialogs::ConsoleDialogs(AnswerPolicy policy, bool quiet, std::FILE* out, std::FILE* err, std::FILE* in)
    : policy_(policy), quiet_(quiet), out_(out), err_(err), in_(in) {}

void ConsoleDialogs::Line(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

MsgAnswer ConsoleDialogs::MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                                     MsgIcon icon) {
  std::string head = "[" + caption + "]";
  if (icon == MsgIcon::Critical) head += " (error)";
  Line(head);
  Line(ConsoleText(text));
  if (buttons == MsgButtons::Ok) return MsgAnswer::Ok;
  return Ask(buttons);
}

MsgAnswer ConsoleDialogs::Ask(MsgButtons buttons) {
  const bool yes_no = buttons == MsgButtons::YesNo;
  const MsgAnswer positive = yes_no ? MsgAnswer::Yes : MsgAnswer::Ok;
  const MsgAnswer negative = yes_no ? MsgAnswer::No : MsgAnswer::Cancel;
  const char* pos_name = yes_no ? "Yes" : "OK";
  const char* neg_name = yes_no ? "No" : "Cancel";
  switch (policy_) {
    case AnswerPolicy::Yes: Line(std::string("-> ") + pos_name + " (--yes)"); return positive;
    case AnswerPolicy::No: Line(std::string("-> ") + neg_name + " (--no)"); return negative;
    case AnswerPolicy::Ask: break;
  }
  if (unanswered_ || !isatty(fileno(in_))) {
    if (!unanswered_) {
      std::fprintf(err_,
                   "lagunor-update-cli: this question needs an answer, but standard input is not a terminal; "
                   "run again with --yes or --no. Answering %s and stopping.\n",
                   neg_name);
      std::fflush(err_);
    }
    unanswered_ = true;
    return negative;
  }
  for (;;) {
    std::fprintf(out_, "%s/%s? [%c/%c] ", pos_name, neg_name, yes_no ? 'y' : 'o', yes_no ? 'n' : 'c');
    std::fflush(out_);
    char buf[64];
    if (!std::fgets(buf, sizeof buf, in_)) {
      unanswered_ = true;
      return negative;  // end of input: the cautious answer
    }
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(buf[0])));
    if (c == (yes_no ? 'y' : 'o')) return positive;
    if (c == (yes_no ? 'n' : 'c')) return negative;
  }
}

void ConsoleDialogs::SetCommStatusText(const std::string& text) {
  if (text == comm_status_) return;
  comm_status_ = text;
  if (!quiet_ && !text.empty()) Line("status: " + ConsoleText(text));
}

void ConsoleDialogs::SetCommPortText(const std::string& text) {
  if (text == comm_port_) return;
  comm_port_ = text;
  if (!quiet_) Line(text);
}

void ConsoleDialogs::CloseProgressWindow() { progress_shown_ = -1; }

void ConsoleDialogs::SetProgressStatusText(const std::string& text) {
  if (text == progress_status_) return;
  progress_status_ = text;
  if (!quiet_ && !text.empty()) Line(ConsoleText(text));
}

void ConsoleDialogs::SetProgressRange(int minimum, int maximum) {
  progress_min_ = minimum;
  progress_max_ = maximum;
  progress_shown_ = -1;
}

void ConsoleDialogs::SetProgressValue(int value) {
  if (quiet_ || progress_max_ <= progress_min_) return;
  const long span = static_cast<long>(progress_max_) - progress_min_;
  const int percent = static_cast<int>((static_cast<long>(value) - progress_min_) * 100 / span);
  // One line every ten percent: readable in a log and on a terminal.
  const int step = percent / 10 * 10;
  if (step == progress_shown_) return;
  progress_shown_ = step;
  Line("progress: " + std::to_string(step) + "%");
}

}  // namespace lagunor::cli
