#include "shell/startup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "package/numeric.h"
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
  return fs::is_directory(path, ec);
}

void MakeFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);  // a failure shows later as "no file there"
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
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

std::optional<IniValues> ReadIniFile(std::istream& in) {
  std::string line1, id_text;
  IniValues v;
  if (!in || !ReadLine(in, line1) || !numeric::IsNumeric(line1) || line1.size() > 7) return std::nullopt;
  const auto format = numeric::ToInteger(line1, INT64_MIN / 2, INT64_MAX / 2);
  if (!format || *format > 1) return std::nullopt;
  if (!ReadLine(in, v.NewFirmwareVersion) || !ReadLine(in, v.PackagePath) || !ReadLine(in, v.ProductName) ||
      !ReadLine(in, id_text)) {
    return std::nullopt;
  }
  const auto id = numeric::ToInt32(id_text);
  if (!id) return std::nullopt;
  v.ProductID = static_cast<std::int32_t>(*id);
  return v;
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
    const std::optional<IniValues> values = ReadIniFile(in);
    const bool corrupt = !values;
    if (values) {
      app.NewFirmwareVersion = values->NewFirmwareVersion;
      app.PackagePath = values->PackagePath;
      app.ProductName = values->ProductName;
      app.ProductID = values->ProductID;
    }
    if (corrupt) {
      ui_.MessageBox("Initialization File Corrupt. Please Re-Download the update program.",
                     "Initialization File Corrupt", MsgButtons::Ok, MsgIcon::None);
      return StartupResult::IniCorrupt;
    }
    ui_.SetVersionText("Click \"Go\" to update your " + app.ProductName +
                       " to firmware version: " + app.NewFirmwareVersion);
  }

  if (!options.PackageFile.empty()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(options.PackageFile), ec);
    app.PackagePath = ec ? options.PackageFile : absolute.string();
  }

  app.ChipMayBeAbsent = {};
  if (app.ProductID == 16 || app.ProductID == 1 || app.ProductID == 4) app.ChipMayBeAbsent[4] = true;
  ui_.SetMainCaption(texts::kMainCaption);

  // The receive pump feeds the port search until a session exists.
  link_.serial.DiscoverySink = [this](const std::uint8_t* bytes, std::size_t n) { search_.StreamCheck(bytes, n); };
  link_.serial.AttachPump();

  if (options.StartPortSearch) search_.EnableTimer();
  return StartupResult::Ready;
}

}  // namespace lagunor
