#pragma once
// The user-dialog seam: message boxes, the main window's status lines and
// buttons, and the progress window. A GUI shows real windows; the command
// line prints; tests record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/upload_engine.h"
#include "instrument/instrument_events.h"

namespace lagunor {

// A message's text with its line breaks (CR LF, or a lone CR) as LF, the
// way both front ends show it.
inline std::string DisplayLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\r' ? '\n' : text[i];
  }
  return out;
}

class UserDialogs {
 public:
  virtual ~UserDialogs() = default;

  // A modal message box. May run pending events while it is shown.
  virtual MsgAnswer MessageBox(const std::string& text, const std::string& caption,
                               MsgButtons buttons, MsgIcon icon) = 0;

  // Main window.
  virtual void SetCommStatusText(const std::string& text) = 0;  // lblCommStatus
  virtual void SetCommPortText(const std::string& text) = 0;    // lblCommPort
  virtual void SetButtonsEnabled(bool enabled) = 0;             // cmdGo, cmdExit
  virtual void SetVersionText(const std::string& text) = 0;     // lblNewVersion
  virtual void SetMainCaption(const std::string& text) = 0;

  // Progress window. Showing does not block: the core runs the modal wait.
  virtual void ShowProgressWindow() = 0;
  virtual void CloseProgressWindow() = 0;
  virtual void SetProgressEnabled(bool enabled) = 0;
  virtual void SetProgressCaption(const std::string& text) = 0;
  virtual void SetProgressStatusText(const std::string& text) = 0;  // StatusBar
  virtual void SetProgressRange(int minimum, int maximum) = 0;
  virtual void SetProgressValue(int value) = 0;

  // The update's events as the engine reports them, for a front end that
  // shows them in a form of its own (the command line's progress lines and
  // events); each comes before the progress window's texts and bar are set
  // from it.
  virtual void OnUpdate(const event::Progress& progress) { (void)progress; }
  virtual void OnUpdate(const event::Planned& planned) { (void)planned; }
};

// A message box as it was shown, with its answer.
struct ShownBox {
  std::string Caption;
  std::string Text;
  MsgButtons Buttons = MsgButtons::Ok;
  MsgIcon Icon = MsgIcon::None;
  MsgAnswer Answer = MsgAnswer::Ok;
};

// Dialogs that pass every call on to the dialogs they wrap; a wrapper
// overrides only the calls it watches.
class ForwardingDialogs : public UserDialogs {
 public:
  explicit ForwardingDialogs(UserDialogs& inner) : inner_(inner) {}

  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override {
    return inner_.MessageBox(text, caption, buttons, icon);
  }
  void SetCommStatusText(const std::string& text) override { inner_.SetCommStatusText(text); }
  void SetCommPortText(const std::string& text) override { inner_.SetCommPortText(text); }
  void SetButtonsEnabled(bool enabled) override { inner_.SetButtonsEnabled(enabled); }
  void SetVersionText(const std::string& text) override { inner_.SetVersionText(text); }
  void SetMainCaption(const std::string& text) override { inner_.SetMainCaption(text); }
  void ShowProgressWindow() override { inner_.ShowProgressWindow(); }
  void CloseProgressWindow() override { inner_.CloseProgressWindow(); }
  void SetProgressEnabled(bool enabled) override { inner_.SetProgressEnabled(enabled); }
  void SetProgressCaption(const std::string& text) override { inner_.SetProgressCaption(text); }
  void SetProgressStatusText(const std::string& text) override { inner_.SetProgressStatusText(text); }
  void SetProgressRange(int minimum, int maximum) override { inner_.SetProgressRange(minimum, maximum); }
  void SetProgressValue(int value) override { inner_.SetProgressValue(value); }
  void OnUpdate(const event::Progress& progress) override { inner_.OnUpdate(progress); }
  void OnUpdate(const event::Planned& planned) override { inner_.OnUpdate(planned); }

 protected:
  UserDialogs& inner_;
};

// The front end's dialogs, keeping the one record of the message boxes
// shown through them: the update's report and its history record both read
// it.
class RecordedDialogs final : public ForwardingDialogs {
 public:
  explicit RecordedDialogs(UserDialogs& shown) : ForwardingDialogs(shown) {}

  // The boxes shown since the last call, in the order they were shown; the
  // record starts again.
  std::vector<ShownBox> TakeBoxes() {
    ++round_;
    return std::exchange(boxes_, {});
  }

  // A box is recorded when it is shown (one the run never returns from is
  // in the record) and its answer when it is given.
  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override {
    const std::size_t at = boxes_.size();
    const std::uint64_t round = round_;
    boxes_.push_back(ShownBox{caption, text, buttons, icon, MsgAnswer::Ok});
    const MsgAnswer answer = inner_.MessageBox(text, caption, buttons, icon);
    // Boxes taken while this one was up are no longer this record's.
    if (round == round_ && at < boxes_.size()) boxes_[at].Answer = answer;
    return answer;
  }

 private:
  std::vector<ShownBox> boxes_;
  std::uint64_t round_ = 0;  // how often the record was taken
};

}  // namespace lagunor
