#pragma once
// What the link, the instrument layer and the engine report, delivered to
// the shell's windows and routines.
#include <string>

#include "engine/upload_engine.h"
#include "instrument/instrument_events.h"

namespace lagunor {

class Core;

class ShellReporter : public InstrumentObserver, public RunReporter {
 public:
  explicit ShellReporter(Core& core) : c_(core) {}

  // The link.
  void Notify(const Retrying& event) override;

  // The instrument layer and the engine.
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) override;

  // The instrument layer, while a connection runs.
  void Notify(const ConnectionStatus& event) override;
  void Notify(const PortLabel& event) override;
  void Notify(const Holding& event) override;

  // The engine.
  void Status(const std::string& text) override;
  void ProgressRange(int minimum, int maximum) override;
  void ProgressValue(int value) override;
  void WritingBegins() override;
  bool WindowClosed() override;

 private:
  Core& c_;
};

}  // namespace lagunor
