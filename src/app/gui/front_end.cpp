#include "app/gui/front_end.h"

#include <QPushButton>

#include "shell/run_summary.h"
#include <cstdio>

namespace lagunor::gui {

FrontEnd::FrontEnd(Host& host, SerialPort& port) : core(host, port, watch) {
  QObject::connect(main.cmdGo, &QPushButton::clicked, [this] { Go(); });
  QObject::connect(main.cmdExit, &QPushButton::clicked, [this] { main.close(); });

  main.hooks.query_unload = [this] { return core.main.QueryUnload(); };
  main.hooks.unload = [this] {
    if (core.progress.Loaded()) core.progress.Unload();
    if (on_program_end) on_program_end();
  };
  progress.hooks.query_unload = [this] { return core.progress.QueryUnload(); };
  progress.hooks.unload = [this] { core.progress.Unload(); };
}

StartupResult FrontEnd::Load(const StartupOptions& options) {
  const StartupResult result = core.startup.Start(options);
  // Every update saves the instrument's settings first.
  core.app.BackupBeforeUpdate = true;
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
  const UpdateReport report = core.update.Upload();
  RecordInHistory(report);
  go_running_ = false;
  // The last box is answered: the run's summary on the status line.
  if (report.outcome != UpdateOutcome::NothingToDo) core.main.SetCommStatus(SummaryLine(core.update.Summary()));
  if (report.outcome == UpdateOutcome::ConnectionFailed && report.search.NoInstrument && on_no_instrument) {
    on_no_instrument(report.search);
  }
}

// The desktop program has no exit code for an update: the record's is null.
// A history that cannot be written is said on standard error.
void FrontEnd::RecordInHistory(const UpdateReport& report) {
  HistoryRecord record = watch.Record(core, report);
  record.program = std::string("lagunor-update ") + LAGUNOR_VERSION;
  if (const Done appended = AppendHistory(HistoryPath(core), record); !appended) {
    std::fprintf(stderr, "lagunor-update: the update is not in the history: %s\n", appended.Reason.c_str());
  }
}

}  // namespace lagunor::gui
