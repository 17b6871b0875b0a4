#pragma once
// The desktop front end: the two windows, the dialog seam over them and the
// core, wired together. The host and the serial port are given, so that
// tests run the same front end on virtual time.
#include <functional>

#include "app/gui/qt_dialogs.h"
#include "app/gui/windows.h"
#include "shell/core.h"
#include "shell/update_record.h"

namespace lagunor::gui {

class FrontEnd {
 public:
  FrontEnd(Host& host, SerialPort& port);
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Startup, then the window appears centred on the screen (unless the
  // load ended the program: corrupt or missing initialization file).
  StartupResult Load(const StartupOptions& options);

  // "Go": the update command. A click while it runs further up the stack
  // does nothing.
  void Go();
  bool GoRunning() const { return go_running_; }
  // True while a routine of the core is on the stack below the event loop
  // that is running now (the update command, a port search).
  bool CoreBusy() const { return go_running_ || Core.Search.Running(); }

  // The main window has closed: the program ends. Set by main().
  std::function<void()> OnProgramEnd;
  // "Go" found no instrument on any port ("Can't find instrument on any
  // serial port."): called once the update command has ended, with what the
  // search met. Set by main() to explain on standard error.
  std::function<void(const PortSearchRecord&)> OnNoInstrument;

  InterfaceWindow Main;
  UploadStatusWindow Progress{&Main};
  QtDialogs Ui{Main, Progress};
  // Every box and window of the core goes through it to `ui`: what an
  // update shows is in its history record.
  UpdateWatch Watch{Ui};
  lagunor::Core Core;

 private:
  // The history record of the update that just ended.
  void RecordInHistory(const UpdateReport& report);
  bool go_running_ = false;
};

}  // namespace lagunor::gui
