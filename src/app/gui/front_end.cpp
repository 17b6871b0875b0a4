#include "app/gui/front_end.h"

#include <QPushButton>

#include "shell/run_summary.h"
#include <cstdio>

namespace lagunor::gui {

FrontEnd::FrontEnd(Host& host, SerialPort& port) : core(host, port, watch) {
  QObject::connect(main.cmdGo, &QPushButton::clicked, [this] { Go(); });
  QObject::connect(main.cmdExit, &QPushButton::clicked, [this] { main.close(); });

  main.hooks.query_unload = [this] { return core.Main.QueryUnload(); };
  main.hooks.unload = [this] {
    if (core.Progress.Loaded()) core.Progress.Unload();
    if (on_program_end) on_program_end();
  };
  progress.hooks.query_unload = [this] { return core.Progress.QueryUnload(); };
  progress.hooks.unload = [this] { core.Progress.Unload(); };
}

StartupResult FrontEnd::Load(const StartupOptions& options) {
  const StartupResult result = core.Startup.Start(options);
  // Every update saves the instrument's settings first.
  core.App.BackupBeforeUpdate = true;
  if (result == StartupResult::Ready) {
    main.CentreOnScreen();
    main.show();
    main.cmdGo->setFocus();
  }
  return result;
}

void FrontEnd::Go() {
  if (go_running_) return;
  go_running_ = true;
  watch.Begin(core);
  const UpdateReport report = core.Update.Upload();
  RecordInHistory(report);
  go_running_ = false;
  // The last box is answered: the run's summary on the status line.
  if (report.Outcome != UpdateOutcome::NothingToDo) core.Main.SetCommStatus(SummaryLine(core.Update.Summary()));
  if (report.Outcome == UpdateOutcome::ConnectionFailed && report.Search.NoInstrument && on_no_instrument) {
    on_no_instrument(report.Search);
  }
}

// The desktop program has no exit code for an update: the record's is null.
// A history that cannot be written is said on standard error.
void FrontEnd::RecordInHistory(const UpdateReport& report) {
  HistoryRecord record = watch.Record(core, report);
  record.Program = std::string("lagunor-update ") + LAGUNOR_VERSION;
  std::string reason;
  if (!AppendHistory(HistoryPath(core), record, reason)) {
    std::fprintf(stderr, "lagunor-update: the update is not in the history: %s\n", reason.c_str());
  }
}

}  // namespace lagunor::gui
