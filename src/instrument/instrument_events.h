#pragma once
// What the instrument layer needs of the program around it: the values a
// connection works with and keeps, the message boxes that ask the user in
// the middle of a connection, and the events it reports while a call still
// runs. What a call came to is returned (connection.h).
#include <array>
#include <cstdint>
#include <string>

#include "link/exchange_results.h"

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
};

// Message boxes, for every layer that asks or tells the user something.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // A modal message box. May run pending events while it is shown.
  virtual MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) = 0;
};

// Events of a connection while it runs, for the main window.
// The connection status line says `Text`.
struct ConnectionStatus {
  std::string Text;
};
// The port label says `Text` (the port being tried).
struct PortLabel {
  std::string Text;
};
// The instrument is held from now on: the main window's buttons give way.
struct Holding {};

// The one observer of the link and the instrument layer: the link's retries,
// the connection's events, and the message boxes asked on the way.
class InstrumentObserver : public LinkObserver, public virtual MessageBoxes {
 public:
  using LinkObserver::Notify;
  virtual void Notify(const ConnectionStatus& event) = 0;
  virtual void Notify(const PortLabel& event) = 0;
  virtual void Notify(const Holding& event) = 0;
};

}  // namespace lagunor
