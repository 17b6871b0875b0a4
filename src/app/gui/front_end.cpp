#include "app/gui/front_end.h"

#include <QPushButton>

#include "shell/run_summary.h"
#include <cstdio>

namespace lagunor::gui {

FrontEnd::FrontEnd(Host& host, SerialPort& port) : Core(host, port, Watch) {
  QObject::connect(Main.cmdGo, &QPushButton::clicked, [this] { Go(); });
  QObject::connect(Main.cmdExit, &QPushButton::clicked, [this] { Main.close(); });

  Main.Hooks.QueryUnload = [this] { return Core.Main.QueryUnload(); };
  Main.Hooks.Unload = [this] {
    if (Core.Progress.Loaded()) Core.Progress.Unload();
    if (OnProgramEnd) OnProgramEnd();
  };
  Progress.Hooks.QueryUnload = [this] { return Core.Progress.QueryUnload(); };
  Progress.Hooks.Unload = [this] { Core.Progress.Unload(); };
}

StartupResult FrontEnd::Load(const StartupOptions& options) {
  const StartupResult result = Core.Startup.Start(options);
  // Every update saves the instrument's settings first.
  Core.App.BackupBeforeUpdate = true;
  if (result == StartupResult::Ready) {
    Main.CentreOnScreen();
    Main.show();
    Main.cmdGo->setFocus();
  }
  return result;
}

void FrontEnd::Go() {
  if (go_running_) return;
  go_running_ = true;
  Watch.Begin(Core);
  const UpdateReport report = Core.Update.Upload();
  RecordInHistory(report);
  go_running_ = false;
  // The last box is answered: the run's summary on the status line.
  if (report.Outcome != UpdateOutcome::NothingToDo) Core.Main.SetCommStatus(SummaryLine(Core.Update.Summary()));
  if (report.Outcome == UpdateOutcome::ConnectionFailed && report.Search.NoInstrument && OnNoInstrument) {
    OnNoInstrument(report.Search);
  }
}

// The desktop program has no exit code for an update: the record's is null.
// A history that cannot be written is said on standard error.
void FrontEnd::RecordInHistory(const UpdateReport& report) {
  HistoryRecord record = Watch.Record(Core, report);
  record.Program = std::string("lagunor-update ") + LAGUNOR_VERSION;
  if (const Done appended = AppendHistory(HistoryPath(Core), record); !appended) {
    std::fprintf(stderr, "lagunor-update: the update is not in the history: %s\n", appended.Reason.c_str());
  }
}

}  // namespace lagunor::gui
