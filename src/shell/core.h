#pragma once
// The core: every application value, the picture of the instrument, the link
// state, and the routines that work on them, over three seams (host, serial
// port, user dialogs). One instance per program run (or per test).
#include "engine/upload_engine.h"
#include "instrument/chip_table.h"
#include "instrument/session.h"
#include "link/host.h"
#include "link/link_state.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "link/serial_access.h"
#include "link/serial_port.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/plan_command.h"
#include "shell/port_search.h"
#include "shell/startup.h"
#include "shell/update_command.h"
#include "shell/progress_window.h"

namespace lagunor {

class Core {
 public:
  Core(Host& host_, SerialPort& port_, UserDialogs& ui_)
      : host(host_), port(port_), ui(ui_) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Seams.
  Host& host;
  SerialPort& port;
  UserDialogs& ui;

  // State.
  AppState app;
  InstrumentPicture pic;
  LinkState link;

  // Routines.
  SerialAccess serial{*this};
  Sender sender{*this};
  Receiver receiver{*this};
  MainWindow main{*this};
  ProgressWindow progress{*this};
  ChipQuery query{*this};
  Connection connection{*this};
  Disconnection disconnection{*this};
  PortSearch search{*this};
  Startup startup{*this};
  UpdateCommand update{*this};
  PlanCommand plan{*this};

  // The upload engine, when one is built in; null otherwise.
  UploadEngine* engine = nullptr;
};

}  // namespace lagunor
