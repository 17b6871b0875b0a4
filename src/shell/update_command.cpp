#include "shell/update_command.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "package/first_items.h"
#include "package/validator.h"
#include "shell/core.h"
#include "shell/texts.h"

namespace lagunor {

namespace {

// A folder at the path is no package; anything else that is there is
// opened, and the package checks say why if it cannot be read.
bool PackageExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

}  // namespace

UploadOutcome UpdateCommand::Upload() {
  AppState& app = c_.app;
  if (app.PackagePath.empty()) return UploadOutcome::NothingToDo;
  // No port search from here to the last message box.
  const PortSearch::Hold hold(c_.search);

  app.PackageFile = app.PackagePath;
  if (!PackageExists(app.PackageFile)) {
    c_.ui.MessageBox("Couldn't find firmware update file!", "Couldn't find file!", MsgButtons::Ok,
                     MsgIcon::Critical);
    return UploadOutcome::PackageRefused;
  }

  const package::FirstItemsResult first = package::CheckFirstItems(app.PackageFile, app.ProductID);
  if (!first.Ok()) {
    const package::PackageMessage m = package::MessageFor(first, texts::kAppTitle);
    c_.ui.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return UploadOutcome::PackageRefused;
  }

  bool bad = false;
  std::string reason;
  package::Validate(app.PackageFile, bad, reason);
  if (bad) {
    const package::PackageMessage m = package::ValidationFailedMessage(reason, texts::kAppTitle);
    c_.ui.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return UploadOutcome::PackageRefused;
  }

  app.ProgressWindowClosed = false;
  if (!c_.connection.ConnectToInstrument()) return UploadOutcome::ConnectionFailed;

  if (!c_.engine) {
    // Connected, but this build has nothing to write with: let the
    // instrument go properly and never report success.
    c_.ui.MessageBox(texts::kEngineUnavailable, texts::kEngineUnavailableCaption, MsgButtons::Ok,
                     MsgIcon::Critical);
    c_.disconnection.DisconnectAndReset();
    return UploadOutcome::EngineUnavailable;
  }

  app.UploadSucceeded = false;
  c_.progress.ShowModal();

  if (app.UploadSucceeded) {
    c_.disconnection.DisconnectAndReset();
    c_.ui.MessageBox("Firmware upload successfully completed", "Upload Successful", MsgButtons::Ok,
                     MsgIcon::None);
    return UploadOutcome::Succeeded;
  }
  if (!app.CleanCancel) {
    // The failing step has released the link where it had to; the
    // instrument is not reset: the user must not cut its power.
    c_.ui.MessageBox(
        "Upload failed - Check cabling and retry the update without disconnecting power. Disconnecting power "
        "without completing the upload may cause permanent damage.",
        "Upload Failed - Do not disconnect!", MsgButtons::Ok, MsgIcon::Critical);
    return UploadOutcome::UploadFailed;
  }
  app.CleanCancel = false;
  c_.disconnection.DisconnectAndReset();
  return UploadOutcome::CancelledBeforeWrite;
}

}  // namespace lagunor
