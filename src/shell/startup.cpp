#include "shell/startup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "package/files.h"
#include "package/numeric.h"
#include "platform/file_path.h"
#include "shell/port_search.h"
#include "shell/texts.h"

namespace lagunor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIniName = "Lagunor_Update.ini";

// Folders end in the system's separator: a backslash on Windows (where a
// slash counts as one too), a slash elsewhere.
#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string WithSlash(std::string path) {
  if (path.empty() || (path.back() != '/' && path.back() != kSeparator)) path += kSeparator;
  return path;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The folder test: true when the folder exists.
bool FolderExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(FilePath(path), ec);
}

// Made to last: the update log and the backups written in it later are
// synced into it, and it into its parent here.
void MakeFolder(const std::string& path) {
  (void)MakeFolders(path);  // a failure shows later as "no file there"
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(FilePath(path), ec);
}

// The per-user data folder: $APPDATA/Brenvale/ when APPDATA is set (kept so
// that scripts and tests can place it), else the XDG data folder.
std::string DataFolderOf(const std::string& program_folder) {
  std::string base = Env("APPDATA");
  if (base.empty()) base = Env("XDG_DATA_HOME");
  if (base.empty()) {
    const std::string home = Env("HOME");
    if (home.empty()) return program_folder;
    base = WithSlash(home) + ".local/share";
  }
  const std::string folder = WithSlash(base) + "Brenvale" + kSeparator;
  if (!FolderExists(folder)) MakeFolder(folder);
  return folder;
}

// One line as the file holds it: up to a line feed, without the carriage
// return before it. Nothing else is trimmed. False at the end of the file.
bool ReadLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

std::string DataFolderFor(const std::string& program_folder) { return DataFolderOf(WithSlash(program_folder)); }

IniRead ReadIniFile(std::istream& in) {
  auto corrupt = [](int line, std::string what) { return IniRead{std::nullopt, IniDefect{line, std::move(what)}}; };
  std::string line1, id_text;
  IniValues v;
  if (!in) return corrupt(1, "the file cannot be read");
  if (!ReadLine(in, line1)) return corrupt(1, "missing (the file is empty)");
  constexpr const char* kFormatRule = "the file's format must be a number of 1 or less, in at most 7 characters";
  if (!numeric::IsNumeric(line1) || line1.size() > 7) return corrupt(1, kFormatRule);
  const auto format = numeric::ToInteger(line1, INT64_MIN / 2, INT64_MAX / 2);
  if (!format || *format > 1) return corrupt(1, kFormatRule);
  std::string* lines[] = {&v.NewFirmwareVersion, &v.PackagePath, &v.ProductName, &id_text};
  for (int i = 0; i < 4; ++i) {
    if (!ReadLine(in, *lines[i])) {
      return corrupt(i + 2, "missing (the file has " + std::to_string(i + 1) + " line" + (i ? "s" : "") +
                                ", it needs five)");
    }
  }
  const auto id = numeric::ToInt32(id_text);
  if (!id) return corrupt(5, "the product ID must be a whole number");
  v.ProductID = static_cast<std::int32_t>(*id);
  return IniRead{std::move(v), {}};
}

std::string IniCorruptText(const std::string& path, const IniDefect& defect) {
  return "Initialization File Corrupt. Please Re-Download the update program.\r\n" + path + ", line " +
         std::to_string(defect.Line) + ": " + defect.What;
}

std::string PackagePathFromIni(const std::string& package, const std::string& ini_path) {
  if (package.empty()) return package;
  const fs::path named = FilePath(package);
  // Rooted ("/x", "C:\\x", "\\x", "C:x") is not relative to the ini.
  if (named.has_root_directory() || named.has_root_name()) return package;
  std::error_code ec;
  const fs::path folder = fs::absolute(FilePath(ini_path), ec).parent_path();
  if (ec) return package;
  return PathText((folder / named).lexically_normal());
}

StartupResult Startup::Start(const StartupOptions& options) {
  AppState& app = app_;

  // Startup values of every application value and flag, and of the link.
  app = AppState{};
  link_.Reset();
  pic_ = InstrumentPicture{};
  search_.DisableTimer();

  ui_.SetMainCaption(texts::kMainCaption);
  ui_.SetVersionText(texts::kDesignVersionText);
  ui_.SetCommPortText("Comm: (auto)");

  app.LogNameFromDevice = options.DevicesGiven;
  app.ProgramFolder = WithSlash(options.ProgramFolder.empty() ? "./" : options.ProgramFolder);
  app.DataFolder = DataFolderOf(app.ProgramFolder);

  std::string ini;
  if (!options.IniFile.empty()) {
    if (!FileExists(options.IniFile)) return StartupResult::IniMissing;
    ini = options.IniFile;
  } else if (FileExists(app.DataFolder + kIniName)) {
    ini = app.DataFolder + kIniName;
  } else if (FileExists(app.ProgramFolder + kIniName)) {
    ini = app.ProgramFolder + kIniName;
  }

  if (!ini.empty()) {
    std::ifstream in(ini, std::ios::binary);
    const IniRead read = ReadIniFile(in);
    const std::optional<IniValues>& values = read.Values;
    const bool corrupt = !values;
    app.IniPath = ini;
    if (values) {
      app.NewFirmwareVersion = values->NewFirmwareVersion;
      app.PackagePath = PackagePathFromIni(values->PackagePath, ini);
      app.ProductName = values->ProductName;
      app.ProductID = values->ProductID;
    }
    if (corrupt) {
      ui_.MessageBox(IniCorruptText(ini, read.Defect), "Initialization File Corrupt", MsgButtons::Ok, MsgIcon::None);
      return StartupResult::IniCorrupt;
    }
    ui_.SetVersionText("Click \"Go\" to update your " + app.ProductName +
                       " to firmware version: " + app.NewFirmwareVersion);
  }

  if (!options.PackageFile.empty()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(FilePath(options.PackageFile), ec);
    app.PackagePath = ec ? options.PackageFile : PathText(absolute);
  }

  app.ChipMayBeAbsent = {};
  if (app.ProductID == 16 || app.ProductID == 1 || app.ProductID == 4) app.ChipMayBeAbsent[4] = true;
  ui_.SetMainCaption(texts::kMainCaption);

  // The receive pump feeds the port search until a session exists.
  link_.Serial.DiscoverySink = [this](const std::uint8_t* bytes, std::size_t n) { search_.StreamCheck(bytes, n); };
  link_.Serial.AttachPump();

  if (options.StartPortSearch) search_.EnableTimer();
  return StartupResult::Ready;
}

}  // namespace lagunor
