#pragma once
// Startup, as the main window loads: folders, the initialization file,
// the application values and flags, and the first port-search tick.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "instrument/chip_table.h"
#include "link/link.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class PortSearch;

struct StartupOptions {
  std::string ProgramFolder;  // the executable's folder
  std::string IniFile;        // when set, this file instead of the lookup
  bool StartPortSearch = true;  // the command line connects at once instead
  // When set, this update package instead of the one the initialization
  // file names; a relative path is taken from the current folder.
  std::string PackageFile;
  // The port table was given on the command line (--device): every process
  // numbers its own ports from 1, so the update log is named after the
  // device as well, and runs side by side sharing one data folder never
  // share a log.
  bool DevicesGiven = false;
};

enum class StartupResult {
  Ready,
  IniCorrupt,  // the message has been shown; the program ends
  IniMissing,  // an initialization file named explicitly does not exist
};

// What the initialization file holds (lines 2 to 5; line 1 is its format).
struct IniValues {
  std::string NewFirmwareVersion;
  std::string PackagePath;
  std::string ProductName;
  std::int32_t ProductID = 16;
};

// Where an initialization file is corrupt: the line (from 1) and what is
// wrong with it.
struct IniDefect {
  int Line = 0;
  std::string What;
};

// An initialization file as read: its values, or where it is corrupt.
struct IniRead {
  std::optional<IniValues> Values;
  IniDefect Defect;  // when there are no values
};

// Reads an initialization file from `in`; no values when it is corrupt
// (first line not a format of 1 or less in at most 7 characters, fewer than
// five lines, or a fifth line that is not a 32-bit integer).
IniRead ReadIniFile(std::istream& in);

// The message text of a corrupt initialization file: the fixed text, then on
// a line of its own the file, the line and what is wrong with it.
std::string IniCorruptText(const std::string& path, const IniDefect& defect);

// A package path as the initialization file at `ini_path` names it: a
// relative one is taken from the file's own folder.
std::string PackagePathFromIni(const std::string& package, const std::string& ini_path);

// The per-user data folder (made when it is missing), ending in the
// separator; `program_folder` when the system names none.
std::string DataFolderFor(const std::string& program_folder);

class Startup {
 public:
  Startup(AppState& app, InstrumentPicture& pic, Link& link, UserDialogs& ui, PortSearch& search)
      : app_(app), pic_(pic), link_(link), ui_(ui), search_(search) {}
  StartupResult Start(const StartupOptions& options);

 private:
  AppState& app_;
  InstrumentPicture& pic_;
  Link& link_;
  UserDialogs& ui_;
  PortSearch& search_;
};

}  // namespace lagunor
