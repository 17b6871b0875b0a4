#pragma once
// What the link, the instrument layer and the engine report, delivered to
// the shell's windows and routines.
#include <string>

#include "engine/upload_engine.h"
#include "instrument/reporter.h"
#include "link/link.h"

#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class MainWindow;
class PortSearch;
class ProgressWindow;

class ShellReporter : public LinkObserver, public InstrumentReporter, public UpdateObserver {
 public:
  ShellReporter(AppState& app, UserDialogs& ui, MainWindow& main, ProgressWindow& progress, PortSearch& search)
      : app_(app), ui_(ui), main_(main), progress_(progress), search_(search) {}

  // The link.
  void Retrying(int attempt) override;

  // The instrument layer.
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) override;

  void CommStatus(const std::string& text) override;
  void CommPort(const std::string& text) override;
  void LoaderControls(bool holding) override;
  void Abort(const std::string& message) override;
  void SearchResumes() override;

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
  PortSearch& search_;
};

}  // namespace lagunor
