// The engine run: the stages in order, each failure through the abort
// routine.
#include "engine/engine.h"

#include "engine/plan.h"
#include "engine/update_log.h"
#include "package/snapshot.h"
#include "shell/core.h"

namespace lagunor {

namespace {

// The engine's reach into the instrument and the user, through the core.
class CoreIo : public engine::EngineIo {
 public:
  explicit CoreIo(Core& core) : c_(core) {}

  bool ReadBlock(int chip, std::int32_t block, std::string& hex) override {
    return c_.sender.ReadBlockHex(chip, block, hex);
  }
  bool ProgressWindowClosed() override { return c_.app.ProgressWindowClosed; }
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) override {
    return c_.ui.MessageBox(text, caption, buttons, icon);
  }
  void Status(const std::string& text) override { c_.progress.ShowStatus(text); }

 private:
  Core& c_;
};

void Abort(Core& c, const engine::Outcome& o) {
  if (o.clean_cancel) c.app.CleanCancel = true;
  c.progress.AbortUpload(o.message);
  if (o.disconnect) c.disconnection.Disconnect();
}

}  // namespace

std::string engine::UpdateLogPath(const Core& core) {
  const int port = core.app.CurrentPort;
  return core.app.DataFolder +
         UpdateLogName(port, core.app.LogNameFromDevice ? core.port.Describe(port) : std::string());
}

void Engine::Run(Core& c) {
  AppState& app = c.app;
  verified_ = false;
  // Whether the line was noisy is judged over this run alone.
  const LineTrouble trouble_before = c.link.Trouble;
  app.UploadInProgress = false;
  app.CleanCancel = false;
  c.ui.SetProgressEnabled(false);
  app.StatusDisplayEnabled = true;
  c.ui.SetProgressCaption(" Upload in progress");
  c.progress.ShowStatus("Preparing update . . . ");

  // The package applied is the package that was checked, byte for byte.
  std::string text;
  std::string reason;
  if (!package::ReadSnapshot(app.PackageFile, text, reason)) {
    return Abort(c, engine::Outcome::Cancel("The update package cannot be read any more (" + reason +
                                            "). Nothing was written to the instrument."));
  }
  if (!app.PackageChecked || package::Digest(text) != app.PackageDigest || text.size() != app.PackageSize) {
    return Abort(c, engine::Outcome::Cancel(
                        "The update package has changed since it was checked. Nothing was written to the instrument; "
                        "start the update again to check and apply the new package."));
  }

  CoreIo io(c);
  engine::Pass pass(c.pic, io, engine::Settings{app.ProductID});

  // A log left by an update that did not complete is kept, never replaced.
  log_path_ = engine::UpdateLogPath(c);
  std::string kept;
  if (engine::KeepInterruptedLog(log_path_, kept)) {
    c.ui.MessageBox("An earlier update on this port did not complete. Its update log was kept as " + kept +
                        "; keep it for technical support.",
                    "Update log kept", MsgButtons::Ok, MsgIcon::None);
    std::string old;
    std::vector<engine::LogRecord> previous;
    if (engine::ReadTextFile(kept, old, reason) && engine::ParseLog(old, c.pic, previous, reason)) {
      for (const auto& r : previous)
        if (!r.eot) pass.PreviousLog[{r.chip, r.block}] = r.hex;
    }
  }

  std::vector<engine::LogRecord> records;
  std::int64_t batch_count = 0;
  if (engine::Outcome o = engine::DecideUpdate(pass, text, records, batch_count, &text); !o.ok) return Abort(c, o);

  if (!engine::WriteTextFile(log_path_, engine::FormatLog(records), reason)) {
    return Abort(c, engine::Outcome::Cancel("Error! The update log " + log_path_ + " cannot be written: " + reason +
                                            ". Nothing was written to the instrument."));
  }
  std::vector<engine::LogRecord>().swap(records);  // the transfer replays the log as written
  std::vector<engine::LogRecord> replayed;
  if (!engine::Transfer(c, log_path_, replayed)) return;

  // A corrupted write whose packet still passed its checksum is found only
  // by reading the block back.
  if (verify == VerifyMode::Always || (verify == VerifyMode::Auto && c.link.Trouble != trouble_before)) {
    verified_ = true;
    if (engine::Outcome o = engine::Verify(c, replayed); !o.ok) {
      // The instrument is not reset: it keeps its session for the retry.
      c.progress.AbortUpload(o.message);
      c.disconnection.ResetPort();
      return;
    }
  }
  engine::Complete(c, log_path_);
}

}  // namespace lagunor
