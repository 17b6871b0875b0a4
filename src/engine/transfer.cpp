// Block transfer and completion: the update log replayed to the instrument,
// one acknowledged 'W' packet per block and an end-of-transmission packet
// with a pause wherever a loader rewriter must run.
#include <filesystem>
#include <system_error>

#include "engine/engine.h"
#include "engine/update_log.h"
#include "link/hex.h"
#include "shell/core.h"

namespace lagunor::engine {

namespace {

std::string LostMessage(const Core& c) { return "Error!!! Connection with " + c.app.ProductName + " has been lost."; }

std::string UpdatingMessage(const Core& c) {
  return "Updating " + c.app.ProductName + " to version " + c.app.NewFirmwareVersion;
}

// After the master's end of transmission and its pause. A master that ran
// its loader rewriter may take packets in the same session, or may have
// restarted and wait for the wake-up, as at the start of a connection. One
// block request tells which; the wake-up follows when it goes unanswered.
bool MasterAnswers(Core& c) {
  if (c.sender.RequestBlock(0, 0, 1)) return true;
  c.link.EscapePending = false;
  c.link.RxIndex = 0;
  return c.sender.WakeDevice();
}

}  // namespace

bool WriteBlock(Core& c, const LogRecord& r) {
  LinkState& link = c.link;
  link.TxPacket[0] = wire::kWrite;
  link.TxPacket[1] = static_cast<std::uint8_t>(r.chip);
  link.TxPacket[2] = static_cast<std::uint8_t>(r.block / 256);
  link.TxPacket[3] = static_cast<std::uint8_t>(r.block % 256);
  for (int i = 0; i < wire::kBlockSize; ++i)
    link.TxPacket[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(HexToLong(SafeMid(r.hex, 2 * i + 1, 2)));
  c.sender.SendPacket();
  return link.PacketAcknowledged;
}

bool Transfer(Core& c, const std::string& log_path, std::vector<LogRecord>& records) {
  AppState& app = c.app;
  LinkState& link = c.link;

  // The whole log is read and checked before the first packet: a record
  // that cannot become a packet stops the run with nothing written.
  std::string text;
  std::string reason;
  if (!ReadTextFile(log_path, text, reason) || !ParseLog(text, c.pic, records, reason)) {
    app.CleanCancel = true;
    c.progress.AbortUpload("Error! The update log " + log_path + " cannot be used: " + reason +
                           ". Nothing was written to the instrument.");
    return false;
  }
  std::int64_t batch_count = 0;
  for (const LogRecord& r : records) batch_count += r.eot ? 0 : 1;

  c.progress.ShowStatus(UpdatingMessage(c));
  constexpr int kMinimum = 0;
  c.ui.SetProgressRange(kMinimum, kMinimum < batch_count ? static_cast<int>(batch_count) : kMinimum + 1);
  app.UploadInProgress = true;
  c.ui.SetProgressEnabled(false);

  // From the first write on, the log belongs to an update in progress until
  // it completes.
  { std::string ignored; WriteTextFile(IncompleteMarker(log_path), "", ignored); }

  std::int64_t written = 0;
  for (const LogRecord& r : records) {
    if (r.eot) {
      // The master's restart is expected, not a sign of a noisy line.
      const LineTrouble before = link.Trouble;
      link.TxPacket[0] = wire::kEot;
      link.TxPacket[1] = static_cast<std::uint8_t>(r.chip);
      c.progress.ShowStatus("Rewriting loader on Chip " + std::to_string(r.chip + 1));
      c.sender.SendPacket();  // its acknowledgement is not required
      c.serial.WaitMs(r.pause_ms);
      if (r.chip == 0) {
        if (!MasterAnswers(c)) {
          c.progress.AbortUpload(LostMessage(c));
          c.disconnection.ResetPort();
          return false;
        }
        link.Trouble = before;
        c.progress.ShowStatus(UpdatingMessage(c));
      }
      continue;
    }
    c.ui.SetProgressValue(static_cast<int>(written + 1));
    if (!WriteBlock(c, r)) {
      c.progress.AbortUpload(LostMessage(c));
      c.disconnection.ResetPort();
      return false;
    }
    ++written;
  }
  return true;
}

void Complete(Core& c, const std::string& log_path) {
  AppState& app = c.app;
  app.UploadInProgress = false;
  std::error_code ec;
  std::filesystem::remove(IncompleteMarker(log_path), ec);
  c.progress.ShowStatus("Upload Complete.");
  app.UploadSucceeded = true;
  app.StatusDisplayEnabled = false;
  c.ui.SetProgressEnabled(true);
  c.progress.Unload();
}

}  // namespace lagunor::engine
