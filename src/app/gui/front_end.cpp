#include "app/gui/front_end.h"

#include <QPushButton>

namespace lagunor::gui {

FrontEnd::FrontEnd(Host& host, SerialPort& port) : core(host, port, ui) {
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
  const UpdateReport report = core.update.Upload();
  go_running_ = false;
  if (report.outcome == UpdateOutcome::ConnectionFailed && report.search.NoInstrument && on_no_instrument) {
    on_no_instrument(report.search);
  }
}

}  // namespace lagunor::gui
