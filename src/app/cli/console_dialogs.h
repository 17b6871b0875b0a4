#pragma once
// The command line's user dialogs: every message box is printed with its
// caption and text; questions are answered by --yes/--no or asked on the
// terminal; status lines are printed as they change (unless quiet); the
// progress bar is one self-updating line on a terminal, else a line at every
// tenth of the way (unless quiet). The read-back's status lines, one a block
// ("Verifying block 5 of 2000"), are shown the same way, in place of the bar.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shell/dialogs.h"

namespace lagunor::cli {

// AskElseYes: asked on a terminal; without one answered Yes/OK (the runs
// that write nothing to the instrument).
enum class AnswerPolicy { Ask, Yes, No, AskElseYes };

class ConsoleDialogs : public UserDialogs {
 public:
  using Clock = std::chrono::steady_clock;

  ConsoleDialogs(AnswerPolicy policy, bool quiet, std::FILE* out = stdout, std::FILE* err = stderr,
                 std::FILE* in = stdin);

  // True once a question could not be asked (no terminal and no --yes/--no):
  // it was answered with the cautious choice and the run must end in error.
  bool Unanswered() const { return unanswered_; }

  // While a question waits for the terminal, `fd` (the signal pipe) is
  // watched too; when it becomes readable `on_readable` runs (it decides what
  // the signal does and may call CancelQuestion()). On Windows (no `fd`, -1)
  // `on_readable` runs when a console read ends without input, as Ctrl+C
  // ends it.
  void SetInterruptSource(int fd, std::function<void()> on_readable);
  // True while a question waits for an answer on the terminal.
  bool QuestionOpen() const { return question_open_; }
  // Answers the open question, and every later one, with the cautious choice.
  void CancelQuestion() { interrupted_ = true; }
  // True once CancelQuestion() was called: a long read stops here too.
  bool Cancelled() const { return interrupted_; }

  // The progress bar's form: one self-updating line (a terminal) or a plain
  // line every ten percent. Chosen from `out` at construction.
  void SetProgressOnTerminal(bool terminal) { progress_terminal_ = terminal; }
  // The clock the progress line's rate and time left are measured with.
  void SetClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

  // The ports given with --device, port 1 first: the port line names the
  // device it stands for, and a single named port is not "(auto)".
  void SetPortNames(std::vector<std::string> names) { port_names_ = std::move(names); }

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
  void OnUpdate(const event::Progress& progress) override;
  using UserDialogs::OnUpdate;

 private:
  void Line(const std::string& text);
  void EndBarLine();
  MsgAnswer Ask(MsgButtons buttons);
  bool WaitForInput();  // false when an interrupt cancelled the question
  void DrawBar(int value, bool force);
  // True while the bar is on the terminal with blocks still to come.
  bool BarRunning() const;
  // The status line of a block of the read-back, `n` of `m`, that follows
  // another one: false when `text` starts the run.
  bool ContinueCount(const std::string& text, std::int64_t n, std::int64_t m);

  AnswerPolicy policy_;
  bool quiet_;
  std::FILE* out_;
  std::FILE* err_;
  std::FILE* in_;
  bool unanswered_ = false;
  bool interrupted_ = false;
  bool question_open_ = false;
  int interrupt_fd_ = -1;
  std::function<void()> on_interrupt_;
  std::string comm_status_, comm_port_, progress_status_;
  std::vector<std::string> port_names_;
  int progress_min_ = 0, progress_max_ = 100, progress_shown_ = -1;

  bool progress_terminal_ = false;
  bool bar_on_screen_ = false;  // the cursor stands at the end of the bar line
  std::function<Clock::time_point()> clock_;
  Clock::time_point bar_start_{}, bar_drawn_{};
  int bar_start_value_ = -1;
  int bar_value_ = 0;
  int bar_drawn_value_ = -1;
  // A pause in the transfer (a status line while blocks are still to come):
  // whether one is on, since when, and how long the earlier ones took.
  bool paused_ = false;
  Clock::time_point paused_since_{};
  Clock::duration paused_for_{};
  // The read-back's block whose status line comes next (n 0: none).
  event::Progress counted_{};
  // The run of the read-back's status lines being shown (counting_), the
  // tenth last printed, when last drawn.
  bool counting_ = false;
  std::int64_t count_step_ = -1;
  Clock::time_point count_drawn_{};
};

// The port line as printed: "Comm: 2" with the device port 2 stands for
// ("Comm: 2 (/dev/ttyUSB1)") when the ports were named; "Comm: (auto)" is
// "Comm: 1 (NAME)" when one port was named. Unchanged without names.
std::string PortLine(const std::string& text, const std::vector<std::string>& names);

// The progress line: "[#####.....]  600/2000 blocks  31.2 blocks/s  0:45 left".
// `rate` in blocks a second (0: not known yet, shown as "--"); `paused` adds
// ", paused" (the transfer waits, e.g. for a loader rewriter).
std::string ProgressLine(int done, int total, double rate, bool paused = false);

}  // namespace lagunor::cli
