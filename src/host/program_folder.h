#pragma once
// The folder of the running program file. No toolkit.
#include <string>

namespace lagunor {

// The folder of the program's executable, ending in the system's separator
// ('/' on Linux, '\' on Windows); the current folder ("./" or ".\") when the
// system does not tell.
std::string ProgramFolder();

}  // namespace lagunor
