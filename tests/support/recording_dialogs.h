/*
 * Each override stores what it was given in a public field that a test reads directly. Calls that
 * change what the user would see also add a tagged line to log, so a test can check their order
 * across kinds. MessageBox takes answers from the front of answers while any remain, then falls
 * back to a default chosen by the buttons. Version, captions, progress range, value and enabled
 * only overwrite fields and add no log line.
 */
#pragma once
// A UserDialogs for tests: records every call in order and answers message
// boxes from a script (default: Yes for Yes/No, OK otherwise).
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "shell/dialogs.h"

namespace lagunor::testing {

// One recorded MessageBox call, with its arguments as given.
struct ShownMessage {
  std::string text;
  std::string caption;
  MsgButtons buttons;
  MsgIcon icon;
};

class RecordingDialogs : public UserDialogs {
 public:
  // Answers for the next message boxes, in order.
  std::deque<MsgAnswer> answers;

  std::vector<ShownMessage> messages;
  std::vector<std::string> comm_status;      // every SetCommStatusText
  std::vector<std::string> comm_port;        // every SetCommPortText
  std::vector<std::string> progress_status;  // every SetProgressStatusText
  std::vector<std::string> log;              // everything, in order
  bool buttons_enabled = true;
  bool progress_visible = false;
  int progress_shows = 0;
  std::string version_text;
  std::string main_caption;
  std::string progress_caption;
  int progress_min = 0, progress_max = 100, progress_value = 0;
  bool progress_enabled = true;
  // Called with every progress status line, after it is recorded.
  std::function<void(const std::string&)> on_progress_status;

  // A queued answer is returned whatever the buttons are: a queued No answers even an Ok-only box.
  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override {
    messages.push_back({text, caption, buttons, icon});
    log.push_back("message: " + caption + ": " + text);
    if (!answers.empty()) {
      MsgAnswer a = answers.front();
      answers.pop_front();
      return a;
    }
    // With the queue empty, YesNo gets Yes, and OkCancel and Ok get Ok.
    switch (buttons) {
      case MsgButtons::YesNo: return MsgAnswer::Yes;
      case MsgButtons::OkCancel: return MsgAnswer::Ok;
      case MsgButtons::Ok: return MsgAnswer::Ok;
    }
    return MsgAnswer::Ok;
  }
  void SetCommStatusText(const std::string& t) override {
    comm_status.push_back(t);
    log.push_back("status: " + t);
  }
  void SetCommPortText(const std::string& t) override {
    comm_port.push_back(t);
    log.push_back("port: " + t);
  }
  void SetButtonsEnabled(bool e) override {
    buttons_enabled = e;
    log.push_back(e ? "buttons: enabled" : "buttons: disabled");
  }
  void SetVersionText(const std::string& t) override { version_text = t; }
  void SetMainCaption(const std::string& t) override { main_caption = t; }
  // progress_shows keeps counting across closes, so a test can tell one showing from several.
  void ShowProgressWindow() override {
    progress_visible = true;
    ++progress_shows;
    log.push_back("progress: shown");
  }
  void CloseProgressWindow() override {
    progress_visible = false;
    log.push_back("progress: closed");
  }
  void SetProgressEnabled(bool e) override { progress_enabled = e; }
  void SetProgressCaption(const std::string& t) override { progress_caption = t; }
  void SetProgressStatusText(const std::string& t) override {
    progress_status.push_back(t);
    log.push_back("progress status: " + t);
    // Runs after the line is in progress_status and log, so the callback sees it already recorded.
    if (on_progress_status) on_progress_status(t);
  }
  void SetProgressRange(int mn, int mx) override { progress_min = mn; progress_max = mx; }
  void SetProgressValue(int v) override { progress_value = v; }

  // Empty when no status was ever set.
  std::string LastCommStatus() const { return comm_status.empty() ? std::string() : comm_status.back(); }
};

}  // namespace lagunor::testing
