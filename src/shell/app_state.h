#pragma once
// Application-wide values and flags: one instance for the whole run.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "instrument/connection.h"
#include "instrument/instrument_events.h"
#include "package/origin.h"
#include "package/package.h"

namespace lagunor {

// The connection's values (product, chips that may be missing, the port,
// the connection flags) are the instrument layer's part of these.
struct AppState : ConnectionState {
  // Values (startup and the initialization file).
  std::string ProgramFolder;       // always ends in '/'
  std::string DataFolder;          // always ends in '/'
  std::string IniPath;             // the initialization file read (empty: none)
  std::string NewFirmwareVersion;
  std::string PackagePath;         // a relative one from the ini is taken from the ini's folder
  std::string PackageFile;         // the package the validator and the engine open
  // The package as the update command checked it, its bytes held since:
  // what the engine applies. None when the last check refused it.
  std::shared_ptr<const package::Package> CheckedPackage;
  // Its signature and the trusted keys, as that check found them.
  package::OriginCheck PackageOrigin;

  // The update log's name also carries the device's name (the port table
  // was given with --device: every process's port table starts at port 1).
  bool LogNameFromDevice = false;

  // The update saves the instrument's settings first (settings backup in
  // the data folder), and stops before writing when they cannot be saved.
  // The front ends turn it on for every update.
  bool BackupBeforeUpdate = false;
  std::string SettingsBackupPath;  // where the last update saved them
  // The update plans first and writes nothing when the instrument holds
  // every section the package would write at the same version and CRC.
  bool SkipIfCurrent = false;
  // A settings backup (the update's package) of another instrument, or one
  // that names no instrument, is restored without refusal or question.
  bool RestoreOntoOther = false;

  // What the last connection attempt met: why a chip's description was
  // refused (empty when none was), and the ports its search tried.
  std::string LastRefusal;
  PortSearchRecord LastSearch;
  // The last disconnect could not tell the instrument to reset (its
  // "Disconnect not successful" message was shown).
  bool DisconnectFailed = false;

  // Flags, all false at startup.
  bool StatusDisplayEnabled = false;
  bool ProgressWindowClosed = false;
  bool UploadInProgress = false;
};

}  // namespace lagunor
