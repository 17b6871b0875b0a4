#pragma once
// The user-dialog seam: message boxes, the main window's status lines and
// buttons, and the progress window. A GUI shows real windows; the command
// line prints; tests record.
#include <string>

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
};

}  // namespace lagunor
