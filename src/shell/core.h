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
  Core(lagunor::Host& host_, SerialPort& port_, UserDialogs& shown) : Host(host_), Port(port_), Dialogs(shown) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Seams.
  lagunor::Host& Host;
  SerialPort& Port;
  // The front end's dialogs, keeping a record of the message boxes shown.
  RecordedDialogs Dialogs;
  UserDialogs& Ui{Dialogs};

  // State.
  AppState App;
  InstrumentPicture Pic;

  // What the lower layers report, to the windows and routines of the shell.
  ShellReporter Reporter{App, Ui, Main, Progress};

  // Layers.
  lagunor::Link Link{Host, Port, Reporter};
  InstrumentContext Instrument{Link, Pic, App, Reporter};
  lagunor::Disconnection Disconnection{Instrument};
  ChipQuery Query{Instrument};
  lagunor::Connection Connection{Instrument, Query};

  // The shell's routines.
  InstrumentSession Session{App, Ui, Connection, Disconnection, Main, Progress, Search};
  MainWindow Main{App, Ui, Link, Search, Progress, Update};
  ProgressWindow Progress{App, Pic, Link, Ui, Search, Session, Reporter};
  PortSearch Search{App, Host, Link, Ui, Main};
  lagunor::Startup Startup{App, Pic, Link, Ui, Search};
  UpdateCommand Update{App, Pic, Dialogs, Link, Port, Session, Progress, Backup, Search, Main};
  PlanCommand Plan{App, Pic, Link, Port, Update, Session, Search};
  BackupCommand Backup{App, Pic, Link, Session, Search};

  // The upload engine the progress window runs, when one is built in.
  void UseEngine(UploadEngine& engine) { Progress.UseEngine(engine); }
  void RemoveEngine() { Progress.RemoveEngine(); }
  UploadEngine* Engine() const { return Progress.Engine(); }
};

}  // namespace lagunor
