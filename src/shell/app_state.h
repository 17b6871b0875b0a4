#pragma once
// Application-wide values and flags: one instance for the whole run.
#include <array>
#include <cstdint>
#include <string>

namespace lagunor {

struct AppState {
  // Values (startup and the initialization file).
  std::string ProgramFolder;       // always ends in '/'
  std::string DataFolder;          // always ends in '/'
  std::string NewFirmwareVersion;
  std::string PackagePath;
  std::string ProductName;
  std::int32_t ProductID = 16;
  std::array<bool, 6> ChipMayBeAbsent{};  // chip indices 0..5
  std::string PackageFile;         // the package the validator and the engine open
  // The package as the update command checked it: the engine applies it
  // only while the file still holds exactly these bytes.
  bool PackageChecked = false;
  std::uint64_t PackageDigest = 0;
  std::uint64_t PackageSize = 0;

  // The port the search tries or holds, 1..99.
  int CurrentPort = 1;
  // The update log's name also carries the device's name (the command line's
  // --device: every process's port table starts at port 1).
  bool LogNameFromDevice = false;

  // Flags, all false at startup.
  bool DataStreamFound = false;
  bool SessionActive = false;
  bool Connected = false;
  bool StatusDisplayEnabled = false;
  bool ProgressWindowClosed = false;
  bool UploadInProgress = false;
  bool UploadSucceeded = false;
  bool CleanCancel = false;
  bool DisconnectInProgress = false;
  bool InstrumentDetected = false;
  // The last DisconnectAndReset could not tell the instrument to reset (its
  // "Disconnect not successful" message was shown).
  bool DisconnectFailed = false;
};

}  // namespace lagunor
