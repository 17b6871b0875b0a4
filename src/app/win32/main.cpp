// lagunor-update.exe: the desktop program on Windows.
//   lagunor-update [--ini FILE] [--package FILE] [--device COMn|PATH]...
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "app/cli/exit_codes.h"
#include "app/win32/win32_front_end.h"
#include "engine/engine.h"
#include "host/program_folder.h"
#include "host/win32/win32_serial_port.h"

// Parses the options and builds the Windows host, a serial port from the listed devices, the front
// end and the engine, in that order. The engine is handed to the front end's core before Load,
// then the startup options are passed to Load. The window runs only when Load reports Ready.
int main(int argc, char** argv) {
  using namespace lagunor;

  CLI::App cli{"Firmware updater for the Brenvale Lagunor instrument: the desktop program.", "lagunor-update"};
  cli.set_version_flag("--version", std::string("lagunor-update ") + LAGUNOR_VERSION,
                       "Print the program version and exit");
  std::string ini_path, package_path;
  std::vector<std::string> devices;
  cli.add_option("--ini", ini_path,
                 "Use this initialization file instead of looking for Lagunor_Update.ini in the data folder "
                 "and next to the program")
      ->type_name("FILE");
  cli.add_option("--package", package_path,
                 "Update with this package instead of the one the initialization file names (a relative path "
                 "is taken from the current folder)")
      ->type_name("FILE");
  cli.add_option("--device", devices,
                 "A serial device for the port table (repeatable): the first is port 1 (COM7 or a device path; "
                 "without it port n is COMn)")
      ->type_name("PORT");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // cli.exit prints the help, the version or the parse error. It returns 0 for --help and
    // --version, and any other parse failure ends with the usage exit code.
    return cli.exit(e) == 0 ? 0 : cli::kExitUsage;
  }

  Win32Host host;
  Win32SerialPort port(host, devices);
  win32::FrontEnd front(host, port);
  Engine engine;
  front.Core.UseEngine(engine);

  StartupOptions startup;
  startup.ProgramFolder = ProgramFolder();
  startup.IniFile = ini_path;
  startup.PackageFile = package_path;
  // Tells startup whether the port table came from the command line.
  startup.DevicesGiven = !devices.empty();
  switch (front.Load(startup)) {
    case StartupResult::Ready: break;
    // A corrupt or missing initialization file both end with the configuration exit code, and the
    // front end is never run.
    case StartupResult::IniCorrupt: return cli::kExitConfiguration;  // the message has been shown
    case StartupResult::IniMissing: return cli::kExitConfiguration;
  }
  front.Run();
  // Whatever happens inside the window, the program exits with 0 once Run returns.
  return 0;
}
