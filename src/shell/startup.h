#pragma once
// Startup (Form_Load of the main window): folders, the initialization file,
// the application values and flags, and the first port-search tick.
#include <string>

namespace lagunor {

class Core;

struct StartupOptions {
  std::string ProgramFolder;  // the executable's folder
  std::string IniFile;        // when set, this file instead of the lookup
  bool StartPortSearch = true;  // the command line connects at once instead
};

enum class StartupResult {
  Ready,
  IniCorrupt,  // the message has been shown; the program ends
  IniMissing,  // an initialization file named explicitly does not exist
};

class Startup {
 public:
  explicit Startup(Core& core) : c_(core) {}
  StartupResult Form_Load(const StartupOptions& options);

 private:
  Core& c_;
};

}  // namespace lagunor
