#pragma once
// What the link, the instrument layer and the engine report, delivered to
// the shell's windows and routines.
#include <string>

#include "engine/upload_engine.h"
#include "instrument/reporter.h"
#include "link/link.h"

namespace lagunor {

class Core;

class ShellReporter : public LinkObserver, public InstrumentReporter, public RunReporter {
 public:
  explicit ShellReporter(Core& core) : c_(core) {}

  // The link.
  void Retrying(int attempt) override;

  // The instrument layer and the engine.
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) override;

  // The instrument layer.
  void CommStatus(const std::string& text) override;
  void CommPort(const std::string& text) override;
  void LoaderControls(bool holding) override;
  void Abort(const std::string& message) override;
  void SearchResumes() override;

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
