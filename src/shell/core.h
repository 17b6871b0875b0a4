#pragma once
// The core: where the parts are built and wired. It holds the shell's state
// (application values, the picture of the instrument), builds the link, the
// instrument layer and the shell's routines over three seams (host, serial
// port, user dialogs) and hands each what it uses; the upload engine is
// plugged in by the front end. One instance per program run (or per test).
#include "engine/upload_engine.h"
#include "instrument/chip_table.h"
#include "instrument/connection.h"
#include "link/host.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"
#include "shell/instrument_session.h"
#include "shell/main_window.h"
#include "shell/backup_command.h"
#include "shell/plan_command.h"
#include "shell/port_search.h"
#include "shell/progress_window.h"
#include "shell/reporter.h"
#include "shell/startup.h"
#include "shell/update_command.h"

namespace lagunor {

class Core {
 public:
  Core(Host& host_, SerialPort& port_, UserDialogs& shown) : host(host_), port(port_), dialogs(shown) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Seams.
  Host& host;
  SerialPort& port;
  // The front end's dialogs, keeping a record of the message boxes shown.
  RecordedDialogs dialogs;
  UserDialogs& ui{dialogs};

  // State.
  AppState app;
  InstrumentPicture pic;

  // What the lower layers report, to the windows and routines of the shell.
  ShellReporter reporter{app, ui, main, progress};

  // Layers.
  Link link{host, port, reporter};
  InstrumentContext instrument{link, pic, app, reporter};
  Disconnection disconnection{instrument};
  ChipQuery query{instrument};
  Connection connection{instrument, query};

  // The shell's routines.
  InstrumentSession session{app, ui, connection, disconnection, main, progress, search};
  MainWindow main{app, ui, link, search, progress, update};
  ProgressWindow progress{app, pic, link, ui, search, session, reporter};
  PortSearch search{app, host, link, ui, main};
  Startup startup{app, pic, link, ui, search};
  UpdateCommand update{app, pic, dialogs, link, port, session, progress, backup, search, main};
  PlanCommand plan{app, pic, link, port, update, session, search};
  BackupCommand backup{app, pic, link, session, search};

  // The upload engine the progress window runs, when one is built in.
  void UseEngine(UploadEngine& engine) { progress.UseEngine(engine); }
  void RemoveEngine() { progress.RemoveEngine(); }
  UploadEngine* Engine() const { return progress.Engine(); }
};

}  // namespace lagunor
