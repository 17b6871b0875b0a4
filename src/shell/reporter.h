#pragma once
// What the link, the instrument layer and the engine report, delivered to
// the shell's windows and routines.
#include <string>

#include "engine/upload_engine.h"
#include "instrument/instrument_events.h"

#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class MainWindow;
class ProgressWindow;

class ShellReporter : public InstrumentObserver, public UpdateObserver {
 public:
  ShellReporter(AppState& app, UserDialogs& ui, MainWindow& main, ProgressWindow& progress)
      : app_(app), ui_(ui), main_(main), progress_(progress) {}

  // The link.
  void Notify(const Retrying& event) override;

  // The instrument layer.
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) override;

  // The instrument layer, while a connection runs.
  void Notify(const ConnectionStatus& event) override;
  void Notify(const PortLabel& event) override;
  void Notify(const Holding& event) override;

  // The engine.
  void On(const event::Progress& progress) override;
  void On(const event::Status& status) override;
  MsgAnswer On(const event::Question& question) override;
  void On(const event::Planned& planned) override;
  void On(const event::WritingBegins& begins) override;
  bool WindowClosed() override;

 private:
  AppState& app_;
  UserDialogs& ui_;
  MainWindow& main_;
  ProgressWindow& progress_;
};

}  // namespace lagunor
