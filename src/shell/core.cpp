/*
 * Gathers the values an update run uses from the application state, with the log path from
 * UpdateLogPath.
 */
#include "shell/core.h"

namespace lagunor {

RunSettings Core::RunSettingsNow() const {
  RunSettings s;
  s.ProductName = app.ProductName;
  s.ProductID = app.ProductID;
  s.NewFirmwareVersion = app.NewFirmwareVersion;
  s.PackageFile = app.PackageFile;
  s.Package = app.CheckedPackage;
  s.LogPath = UpdateLogPath(*this);
  return s;
}

}  // namespace lagunor
