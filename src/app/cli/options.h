#pragma once
// The command line of lagunor-update-cli:
//
//   lagunor-update-cli --check PACKAGE [--product-id N]
//   lagunor-update-cli [--ini FILE] [--device PATH]... [--yes | --no]
//                      [--trace FILE] [-q] [--info]
//
// Every mode keeps its options in CliOptions and declares them in
// DefineOptions(); main() picks the mode with SelectMode() and hands the
// options to that mode's Run function (one source file per mode).
#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace lagunor::cli {

struct CliOptions {
  // --check PACKAGE [--product-id N]
  std::string CheckPath;
  std::optional<std::int32_t> ProductId;

  // The update mode (--ini, --device, --yes/--no, -q), --info and --trace
  // add their options here.
};

enum class Mode {
  kNone,   // no mode option given
  kCheck,  // --check
  // kUpdate, kInfo: with their modes.
};

void DefineOptions(CLI::App& app, CliOptions& options);
Mode SelectMode(const CLI::App& app, const CliOptions& options);

}  // namespace lagunor::cli
