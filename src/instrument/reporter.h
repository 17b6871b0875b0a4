#pragma once
// What the instrument layer needs of the program around it: the values a
// connection works with and keeps, and a narrow reporter for the user (its
// message boxes, the main window's status lines and buttons, the abort
// routine, the port search).
#include <array>
#include <cstdint>
#include <string>

namespace lagunor {

enum class MsgButtons { Ok, YesNo, OkCancel };
enum class MsgIcon { None, Critical, Question, Exclamation, Information };
enum class MsgAnswer { Ok, Cancel, Yes, No };

// The values of the program a connection reads and keeps.
struct ConnectionState {
  std::string ProductName;
  std::int32_t ProductID = 16;
  std::array<bool, 6> ChipMayBeAbsent{};  // chip indices 0..5
  // The port the search tries or holds, 1..99.
  int CurrentPort = 1;
  bool DataStreamFound = false;
  bool InstrumentDetected = false;
  bool DisconnectInProgress = false;
  // The last DisconnectAndReset could not tell the instrument to reset (its
  // "Disconnect not successful" message was shown).
  bool DisconnectFailed = false;
};

// Message boxes, for every layer that asks or tells the user something.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // A modal message box. May run pending events while it is shown.
  virtual MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) = 0;
};

class InstrumentReporter : public virtual MessageBoxes {
 public:
  // The main window's connection status line and port label.
  virtual void CommStatus(const std::string& text) = 0;
  virtual void CommPort(const std::string& text) = 0;
  // The main window's buttons while the instrument is held (true) or not.
  virtual void LoaderControls(bool holding) = 0;
  // The abort routine, with its message.
  virtual void Abort(const std::string& message) = 0;
  // The instrument is let go: the search for it may run again.
  virtual void SearchResumes() = 0;
};

}  // namespace lagunor
