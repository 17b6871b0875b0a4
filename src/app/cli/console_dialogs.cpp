/*
 * Turns the update's dialogs into console text: a message box becomes a bracketed caption line
 * followed by its text, a question is answered from the policy or read from the input stream, and
 * status and progress become printed lines. Line() carries all ordinary output; it first ends any
 * line that DrawBar or ContinueCount left open, because those redraw one line in place with a
 * carriage return and leave the cursor at its end. OnUpdate stores a verifying block's counts, and
 * the very next SetProgressStatusText uses them, so those two calls must come in that order.
 * CancelQuestion sets interrupted_, and from then on the open question and every later one get the
 * negative answer.
 */
#include "app/cli/console_dialogs.h"

#ifdef _WIN32
#include <io.h>
// Maps the POSIX names used below onto the Microsoft C runtime's underscore-prefixed functions.
#define isatty _isatty
#define fileno _fileno
#include "platform/windows_api.h"
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <utility>

#include "app/cli/format.h"

namespace lagunor::cli {

namespace {
// Cells between the brackets: ProgressLine fills done * 30 / total of them with '#'.
constexpr int kBarWidth = 30;
// The terminal line is redrawn at most this often (the last value always).
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Input a person can answer on. On Windows the C runtime's isatty() is true
// for every character device, the NUL device too; only a console has a
// console mode.
bool PersonAtInput(std::FILE* in) {
#ifdef _WIN32
  DWORD mode = 0;
  // _get_osfhandle turns the C runtime descriptor into a Windows handle; GetConsoleMode fails for
  // files, pipes and the NUL device, so only a real console counts as a person.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fileno(in)));
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
#else
  return isatty(fileno(in)) != 0;
#endif
}
}  // namespace

std::string ProgressLine(int done, int total, double rate, bool paused) {
  // A negative total is treated as 0, and done is kept within 0..total.
  total = std::max(total, 0);
  done = std::clamp(done, 0, total);
  // A total of 0 gives an empty bar instead of a division by zero; the product is taken in long
  // long so that done * 30 cannot overflow int. Example: 600 of 2000 gives 9 '#' and 21 '.'.
  const int filled = total > 0 ? static_cast<int>(static_cast<long long>(done) * kBarWidth / total) : 0;
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
  char buf[160];
  if (rate > 0) {
    // The seconds left are the remaining blocks divided by the rate, rounded: 1400 left at 31.2
    // blocks/s gives 44.87, then 45, printed as "0:45".
    const long left = std::lround((total - done) / rate);
    // The done field is as wide as total has digits, so the count keeps its column: with a total
    // of 2000 it prints as "%4d", and 600 shows as " 600".
    std::snprintf(buf, sizeof buf, "%s %*d/%d blocks  %.1f blocks/s  %ld:%02ld left", bar.c_str(),
                  static_cast<int>(std::to_string(total).size()), done, total, rate, left / 60, left % 60);
  } else {
    // A rate of 0 or less means no measurement yet, so dashes stand for both the rate and the
    // time.
    std::snprintf(buf, sizeof buf, "%s %*d/%d blocks  -- blocks/s  --:-- left", bar.c_str(),
                  static_cast<int>(std::to_string(total).size()), done, total);
  }
  std::string line = buf;
  if (paused) line += ", paused";
  return line;
}

std::string PortLine(const std::string& text, const std::vector<std::string>& names) {
  if (names.empty()) return text;
  constexpr std::string_view kPrefix = "Comm: ";
  // "(auto)" can name a device only when exactly one port was given; with several it stays as it
  // is.
  if (text == "Comm: (auto)") return names.size() == 1 ? "Comm: 1 (" + names[0] + ")" : text;
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return text;
  const std::string number = text.substr(kPrefix.size());
  // Only one or two digits are accepted, which keeps stoul from throwing or overflowing; any other
  // suffix leaves the text unchanged.
  if (number.empty() || number.size() > 2 ||
      !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return text;
  }
  const std::size_t port = std::stoul(number);
  // Ports count from 1: "Comm: 2" with the names {a, b} becomes "Comm: 2 (b)", while 0 or a number
  // past the list stays as given.
  if (port < 1 || port > names.size()) return text;
  return text + " (" + names[port - 1] + ")";
}

// Whether the bar is redrawn in place is decided from the output stream here; the clock defaults
// to steady_clock and can be replaced with SetClock.
ConsoleDialogs::ConsoleDialogs(AnswerPolicy policy, bool quiet, std::FILE* out, std::FILE* err, std::FILE* in)
    : policy_(policy),
      quiet_(quiet),
      out_(out),
      err_(err),
      in_(in),
      progress_terminal_(isatty(fileno(out)) != 0),
      clock_([] { return Clock::now(); }) {}

void ConsoleDialogs::SetInterruptSource(int fd, std::function<void()> on_readable) {
  interrupt_fd_ = fd;
  on_interrupt_ = std::move(on_readable);
}

// Bar lines are drawn without a newline; this newline keeps the next text from overwriting the
// bar.
void ConsoleDialogs::EndBarLine() {
  if (!bar_on_screen_) return;
  std::fputc('\n', out_);
  bar_on_screen_ = false;
}

void ConsoleDialogs::Line(const std::string& text) {
  EndBarLine();
  // Boxes and status lines carry names from the package and the instrument.
  std::fputs(TerminalText(text).c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

// A box with only OK returns without reading input; every other button set goes through the policy
// in Ask.
MsgAnswer ConsoleDialogs::MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                                     MsgIcon icon) {
  std::string head = "[" + caption + "]";
  if (icon == MsgIcon::Critical) head += " (error)";
  Line(head);
  Line(DisplayLines(text));
  if (buttons == MsgButtons::Ok) return MsgAnswer::Ok;
  return Ask(buttons);
}

// Waits with no time limit on the input and, when one was set, the interrupt pipe. A readable pipe
// runs on_interrupt_, and the loop then checks whether that handler cancelled the question.
bool ConsoleDialogs::WaitForInput() {
#ifdef _WIN32
  // No signal pipe on Windows: the read itself waits for the answer.
  return !interrupted_;
#else
  for (;;) {
    if (interrupted_) return false;
    pollfd fds[2] = {{fileno(in_), POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
    const nfds_t n = interrupt_fd_ >= 0 ? 2 : 1;
    // A signal that breaks into poll retries the wait; any other poll error returns true so that
    // the following fgets reports it.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report it
    }
    if (n == 2 && (fds[1].revents & POLLIN) != 0 && on_interrupt_) {
      on_interrupt_();
      continue;
    }
    // Any event on the input, hang-up or error included, returns true so that fgets can see the
    // end of input.
    if (fds[0].revents != 0) return true;
  }
#endif
}

// Steps in order: the policy, then an earlier interruption, then a non-terminal input, and only
// after those the prompt loop.
MsgAnswer ConsoleDialogs::Ask(MsgButtons buttons) {
  const bool yes_no = buttons == MsgButtons::YesNo;
  const MsgAnswer positive = yes_no ? MsgAnswer::Yes : MsgAnswer::Ok;
  const MsgAnswer negative = yes_no ? MsgAnswer::No : MsgAnswer::Cancel;
  const char* pos_name = yes_no ? "Yes" : "OK";
  const char* neg_name = yes_no ? "No" : "Cancel";
  switch (policy_) {
    case AnswerPolicy::Yes: Line(std::string("-> ") + pos_name + " (--yes)"); return positive;
    case AnswerPolicy::No: Line(std::string("-> ") + neg_name + " (--no)"); return negative;
    case AnswerPolicy::AskElseYes:
      // With AskElseYes an input that no person can answer gets the positive choice, unless an
      // interruption already came, which falls through to the negative one.
      if (!interrupted_ && !PersonAtInput(in_)) {
        Line(std::string("-> ") + pos_name + " (no terminal; this run writes nothing)");
        return positive;
      }
      break;
    case AnswerPolicy::Ask: break;
  }
  if (interrupted_) {
    Line(std::string("-> ") + neg_name + " (interrupted)");
    return negative;
  }
  // unanswered_ sticks: the first unaskable question prints the warning, and every later one is
  // answered negative without printing it again.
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
  question_open_ = true;
  for (;;) {
    // The keys are y/n for Yes/No and o/c for OK/Cancel.
    std::fprintf(out_, "%s/%s? [%c/%c] ", pos_name, neg_name, yes_no ? 'y' : 'o', yes_no ? 'n' : 'c');
    std::fflush(out_);
    if (!WaitForInput()) {
      question_open_ = false;
      std::fprintf(out_, "\n");
      Line(std::string("-> ") + neg_name + " (interrupted)");
      return negative;
    }
    char buf[64];
    if (!std::fgets(buf, sizeof buf, in_)) {
#ifdef _WIN32
      // Ctrl+C ends a console read: the interrupt, not the end of the input.
      if (on_interrupt_) on_interrupt_();
      if (interrupted_) {
        std::clearerr(in_);
        question_open_ = false;
        std::fprintf(out_, "\n");
        Line(std::string("-> ") + neg_name + " (interrupted)");
        return negative;
      }
#endif
      question_open_ = false;
      unanswered_ = true;
      return negative;  // end of input: the cautious answer
    }
    // Only the first character counts, without regard to case: "yes" or "Y" answers Yes. Anything
    // else, an empty line included, asks again.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(buf[0])));
    if (c == (yes_no ? 'y' : 'o')) {
      question_open_ = false;
      return positive;
    }
    if (c == (yes_no ? 'n' : 'c')) {
      question_open_ = false;
      return negative;
    }
  }
}

void ConsoleDialogs::SetCommStatusText(const std::string& text) {
  // Repeated texts are dropped; an empty text is still stored but prints nothing.
  if (text == comm_status_) return;
  comm_status_ = text;
  if (!quiet_ && !text.empty()) Line("status: " + DisplayLines(text));
}

void ConsoleDialogs::SetCommPortText(const std::string& text) {
  // The comparison uses the text with its device name added, so the same port printed again is
  // suppressed.
  const std::string shown = PortLine(text, port_names_);
  if (shown == comm_port_) return;
  comm_port_ = shown;
  if (!quiet_) Line(shown);
}

void ConsoleDialogs::CloseProgressWindow() {
  if (bar_on_screen_) {
    // If throttling skipped the last value, it is drawn now so that the bar ends at its final
    // value.
    if (!counting_ && bar_drawn_value_ != bar_value_) DrawBar(bar_value_, true);
    EndBarLine();
    std::fflush(out_);
  }
  // These resets make the next bar start a fresh rate measurement and the next log run print again
  // from its first tenth.
  progress_shown_ = -1;
  bar_start_value_ = -1;
}

void ConsoleDialogs::OnUpdate(const event::Progress& progress) {
  // The status line of this block comes next.
  counted_ = progress.Phase == event::Phase::Verifying && progress.Done > 0 && progress.Done <= progress.Total
                 ? progress
                 : event::Progress{};
}

void ConsoleDialogs::SetProgressStatusText(const std::string& text) {
  // Exchanging clears the stored counts, so they apply only to the next status line, even one that
  // returns early as a duplicate.
  const event::Progress counted = std::exchange(counted_, event::Progress{});
  if (text == progress_status_) return;
  progress_status_ = text;
  if (quiet_ || text.empty()) return;
  const bool count = counted.Done > 0;
  if (count && counting_ && ContinueCount(text, counted.Done, counted.Total)) return;
  if (BarRunning()) {
    // A status line while blocks are still to come (a loader's pause): it
    // stands above the bar, which stays, at its latest value, as paused.
    if (!paused_) {
      paused_ = true;
      paused_since_ = clock_();
    }
    // Erases the bar's line so the status line takes its place; clearing bar_on_screen_ keeps Line
    // from adding a newline after the erased bar, and the bar is then redrawn below the status
    // line.
    std::fputs("\r\033[K", out_);
    bar_on_screen_ = false;
    Line(DisplayLines(text));
    DrawBar(bar_value_, true);
    return;
  }
  Line(DisplayLines(text));
  counting_ = count;
  // A counting run starts here or, with no counts, ends; the tenth is Done * 10 / Total, so block
  // 5 of 2000 is tenth 0.
  if (count) count_step_ = counted.Done * 10 / counted.Total;
}

// Always returns true, so while a run is on, each of its lines is handled here.
bool ConsoleDialogs::ContinueCount(const std::string& text, std::int64_t n, std::int64_t m) {
  if (progress_terminal_) {
    // The run's line is redrawn in place, at most every so often (its last
    // line always).
    const Clock::time_point now = clock_();
    // Redraws are throttled, but the last block (n == m) is always drawn.
    if (bar_on_screen_ && now - count_drawn_ < kRedrawEvery && n < m) return true;
    count_drawn_ = now;
    // The run's first line was printed by Line with a newline; from here on the run is redrawn in
    // place on the line below it.
    if (!bar_on_screen_) {
      // The run's first line stands above; this one is drawn below it.
      bar_on_screen_ = true;
    }
    std::fprintf(out_, "\r%s\033[K", TerminalText(DisplayLines(text)).c_str());
    std::fflush(out_);
    return true;
  }
  // One line every ten percent: readable in a log.
  const std::int64_t step = n * 10 / m;
  // Example: with m 2000, block 400 is tenth 2, and a line prints when the tenth changes and at
  // the last block.
  if (step == count_step_ && n < m) return true;
  count_step_ = step;
  Line(DisplayLines(text));
  return true;
}

void ConsoleDialogs::SetProgressRange(int minimum, int maximum) {
  progress_min_ = minimum;
  progress_max_ = maximum;
  // A new range starts a new bar: the logged tenth and the rate's start point are cleared.
  progress_shown_ = -1;
  bar_start_value_ = -1;
}

bool ConsoleDialogs::BarRunning() const {
  // False while a counting run is on, before the bar's first draw, off a terminal, or once the
  // value reaches the maximum.
  return progress_terminal_ && bar_on_screen_ && bar_start_value_ >= 0 && !counting_ &&
         bar_value_ < progress_max_;
}

void ConsoleDialogs::DrawBar(int value, bool force) {
  const Clock::time_point now = clock_();
  // The first draw after a reset records the starting value and time and clears the pause
  // bookkeeping.
  if (bar_start_value_ < 0) {
    bar_start_value_ = value;
    bar_start_ = now;
    paused_for_ = {};
    paused_ = false;
  }
  // Draws at most once per kRedrawEvery unless forced, but always at the maximum value.
  if (!force && bar_on_screen_ && now - bar_drawn_ < kRedrawEvery && value < progress_max_) return;
  bar_drawn_ = now;
  bar_drawn_value_ = value;
  // The rate and the time left count the time blocks were sent, not pauses.
  const Clock::duration paused_for = paused_for_ + (paused_ ? now - paused_since_ : Clock::duration{});
  const double seconds = std::chrono::duration<double>(now - bar_start_ - paused_for).count();
  // Example: 600 blocks sent in 19.2 seconds of transfer gives 31.25 blocks/s; with no time
  // elapsed or no advance yet, the rate is 0, which shows as unknown.
  const double rate = seconds > 0 && value > bar_start_value_ ? (value - bar_start_value_) / seconds : 0.0;
  const std::string line = ProgressLine(value - progress_min_, progress_max_ - progress_min_, rate, paused_);
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  bar_on_screen_ = true;
}

void ConsoleDialogs::SetProgressValue(int value) {
  // A run of counting status lines shows the progress itself.
  if (quiet_ || progress_max_ <= progress_min_ || counting_) return;
  bar_value_ = value;
  if (progress_terminal_) {
    if (paused_) {
      // The next block: the pause is over.
      paused_for_ += clock_() - paused_since_;
      paused_ = false;
      DrawBar(value, true);
      return;
    }
    DrawBar(value, false);
    return;
  }
  // The arithmetic is done in long so that done * 100 cannot overflow int. Example: range 0..2000,
  // value 650 gives 32 percent, step 30, printed once for that tenth.
  const long span = static_cast<long>(progress_max_) - progress_min_;
  const long done = std::clamp<long>(static_cast<long>(value) - progress_min_, 0, span);
  const int percent = static_cast<int>(done * 100 / span);
  // One line every ten percent: readable in a log.
  const int step = percent / 10 * 10;
  if (step == progress_shown_) return;
  progress_shown_ = step;
  Line("progress: " + std::to_string(step) + "% (" + std::to_string(done) + "/" + std::to_string(span) +
       " blocks)");
}

}  // namespace lagunor::cli
