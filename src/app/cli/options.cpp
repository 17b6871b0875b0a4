#include "app/cli/options.h"

#include <CLI/CLI.hpp>

#include "app/cli/exit_codes.h"

namespace lagunor::cli {

void DefineOptions(CLI::App& app, CliOptions& options) {
  app.set_version_flag("--version", std::string("lagunor-update-cli ") + LAGUNOR_VERSION,
                       "Print the program version and exit");
  app.footer(kExitCodeHelp);

  auto* check = app.add_option("--check", options.CheckPath,
                               "Check the update package PACKAGE without connecting to the "
                               "instrument, and exit")
                    ->type_name("PACKAGE");
  app.add_option("--product-id", options.ProductId,
                 "With --check: the product identifier the package must carry")
      ->type_name("N")
      ->needs(check);
}

Mode SelectMode(const CLI::App& app, const CliOptions& options) {
  if (app.count("--check") > 0) return Mode::kCheck;
  return Mode::kNone;
}

}  // namespace lagunor::cli
