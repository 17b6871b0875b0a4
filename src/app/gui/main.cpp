// lagunor-update: the desktop program. The main window finds the instrument
// on a serial port by itself; "Go" updates it.
#include <CLI/CLI.hpp>

#include <QApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/front_end.h"
#include "app/gui/simulated_instrument.h"
#include "engine/engine.h"
#include "host/program_folder.h"
#include "host/qt/port_listing.h"
#include "host/qt/qt_host.h"
#include "host/qt/qt_serial_port.h"

namespace {

// Exit codes: 0 normal end, 7 initialization file corrupt or missing, 64
// usage, 70 the simulated instrument could not start.
constexpr int kExitConfiguration = 7;
constexpr int kExitUsage = 64;
constexpr int kExitInternal = 70;

// SIGTERM and SIGINT end the program as closing it would, through a pipe to
// the event loop.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lagunor;

  CLI::App cli{"Firmware updater for the Brenvale Lagunor instrument: the desktop program.", "lagunor-update"};
  cli.set_version_flag("--version", std::string("lagunor-update ") + LAGUNOR_VERSION,
                       "Print the program version and exit");
  std::string ini_path, dump_path, sim_config, package_path;
  std::vector<std::string> devices;
  bool simulate = false;
  cli.add_option("--ini", ini_path,
                 "Use this initialization file instead of looking for Lagunor_Update.ini in the data folder "
                 "and next to the program")
      ->type_name("FILE");
  cli.add_option("--package", package_path,
                 "Update with this package instead of the one the initialization file names (a relative path "
                 "is taken from the current folder)")
      ->type_name("FILE");
  auto* device = cli.add_option("--device", devices,
                                "A serial device for the port table (repeatable): the first is port 1 "
                                "(overrides LAGUNOR_PORTS and the machine's ports)")
                     ->type_name("PATH");
  auto* sim = cli.add_flag("--simulate", simulate,
                           "Start the bundled sample instrument (lagunor-sim) on a pseudo-terminal and use it as "
                           "port 1; it stops when the program ends");
  cli.add_option("--simulate-dump", dump_path,
                 "With --simulate: the simulated instrument writes its final flash and command log to FILE "
                 "(JSON) when it stops")
      ->type_name("FILE")
      ->needs(sim);
  cli.add_option("--simulate-config", sim_config,
                 "With --simulate: the simulated instrument's JSON configuration instead of the built-in sample "
                 "(see lagunor-sim --help; scripts/demo --gui uses examples/instrument.json)")
      ->type_name("FILE")
      ->needs(sim);
  std::string verify = "auto";
  cli.add_option("--verify", verify,
                 "Read back every block written and write again what differs: auto (the default) when the line "
                 "showed any error, always, or never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("MODE");
  sim->excludes(device);
  // Qt's own options (-platform, ...) pass through to QApplication.
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : kExitUsage;
  }

  QApplication qt(argc, argv);
  QApplication::setApplicationName("lagunor-update");
  QApplication::setDesktopFileName("lagunor-update");

  gui::SimulatedInstrument instrument;
  if (simulate) {
    std::string error;
    if (!instrument.Start(ProgramFolder() + "lagunor-sim", dump_path, sim_config, error)) {
      std::cerr << "lagunor-update: " << error << '\n';
      return kExitInternal;
    }
    devices = {instrument.Link()};
  }

  QtHost host;
  QtSerialPort port(devices);
  gui::FrontEnd front(host, port);
  Engine engine;
  engine.Verify = ParseVerifyMode(verify).value_or(engine.Verify);
  front.Core.UseEngine(engine);

  // Closing the main window ends the program, even when it closes while a
  // routine of the core (a port search, the update command) is still on the
  // stack below: that routine would otherwise keep running.
  front.OnProgramEnd = [&] {
    port.SetPortOpen(false);
    instrument.Stop();
    if (front.CoreBusy()) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
    QApplication::quit();
  };

  // Why no port led to the instrument, for whoever reads standard error (the
  // message boxes stay as they are).
  front.OnNoInstrument = [&port](const PortSearchRecord& search) {
    for (const std::string& line : FailedSearchLines(search, port)) std::cerr << "lagunor-update: " << line << '\n';
    std::cerr.flush();
  };

  std::unique_ptr<QSocketNotifier> signal_notifier;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_pipe) == 0) {
    signal_notifier = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&] {
      char byte = 0;
      [[maybe_unused]] const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
      front.OnProgramEnd();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }

  StartupOptions startup;
  startup.ProgramFolder = ProgramFolder();
  startup.IniFile = ini_path;
  startup.PackageFile = package_path;
  startup.DevicesGiven = !simulate && !devices.empty();
  switch (front.Load(startup)) {
    case StartupResult::Ready: break;
    case StartupResult::IniCorrupt: return kExitConfiguration;  // the message has been shown
    case StartupResult::IniMissing:
      std::cerr << "lagunor-update: initialization file not found: " << ini_path << '\n';
      return kExitConfiguration;
  }
  return QApplication::exec();
}
