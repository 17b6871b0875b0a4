/*
 * Finds the folder of the running executable, from GetModuleFileNameW on Windows and the
 * /proc/self/exe link elsewhere, falling back to the current folder.
 */
#include "host/program_folder.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <vector>

#include "platform/file_path.h"
#include "platform/windows_api.h"
#endif

namespace lagunor {

#ifdef _WIN32

std::string ProgramFolder() {
  std::vector<wchar_t> buffer(32768);  // the longest path Windows knows
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // Zero means failure and a full buffer means a cut-off path; both fall back.
  if (n == 0 || n >= buffer.size()) return ".\\";
  return PathText(std::filesystem::path(std::wstring(buffer.data(), n)).parent_path()) + "\\";
}

#else

std::string ProgramFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read falls back to "./".
  return ec ? std::string("./") : exe.parent_path().string() + "/";
}

#endif

}  // namespace lagunor
