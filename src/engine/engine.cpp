// The engine run: the stages in order; a run that cannot go on ends with
// the message for the abort routine.
#include "engine/engine.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/plan.h"
#include "engine/update_log.h"
#include "package/package.h"

namespace lagunor {

namespace {

// The deciding stages' reach into the instrument and the user.
class RunIo : public engine::EngineIo {
 public:
  RunIo(RunContext& run, std::vector<engine::SectionSeen>& sections) : run_(run), sections_(sections) {}

  // Once the window is closed nothing more is read: the stage that asked
  // stops, and the run ends as a cancel.
  std::optional<std::string> ReadBlock(int chip, std::int32_t block) override {
    if (ProgressWindowClosed()) return std::nullopt;
    const BlockRead got = run_.Link.ReadBlock(chip, block);
    if (!got.Received()) return std::nullopt;
    return got.Hex();
  }
  bool ProgressWindowClosed() override {
    closed_ = closed_ || run_.Events.WindowClosed();
    return closed_;
  }
  // A stage has seen the window closed.
  bool Cancelled() const { return closed_; }
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) override {
    return run_.Events.On(event::Question{icon, text, caption, buttons});
  }
  void Status(const std::string& text) override { run_.Events.On(event::Status{text}); }
  void SectionBegins(const engine::SectionSeen& section) override { sections_.push_back(section); }

 private:
  RunContext& run_;
  std::vector<engine::SectionSeen>& sections_;
  bool closed_ = false;
};

RunResult Stop(const engine::Outcome& o) {
  RunResult r;
  r.End = o.CleanCancel ? RunResult::End::CleanCancel : RunResult::End::Failed;
  r.Message = o.Message;
  r.Then = o.Disconnect ? RunResult::Then::Disconnect : RunResult::Then::Nothing;
  return r;
}

}  // namespace

RunResult Engine::Run(RunContext& run) {
  const RunSettings& settings = run.Settings;
  verified_ = false;
  // Whether the line was noisy is judged over this run alone.
  const LineTrouble trouble_before = run.Link.Trouble();
  run.Events.On(event::Status{"Preparing update . . . "});

  // The package applied is the package that was checked, byte for byte:
  // the bytes the check read, held since.
  if (!settings.Package) {
    return Stop(engine::Outcome::Cancel(
        "The update package has changed since it was checked. Nothing was written to the instrument; "
        "start the update again to check and apply the new package."));
  }
  const package::Package& package = *settings.Package;

  sections_.clear();
  RunIo io(run, sections_);
  engine::Pass pass(run.Pic, io, engine::Settings{settings.ProductID, settings.RestoreOntoOther});

  // An update on this port that did not complete left its blocks behind.
  // When they belong to this package on this instrument they are the truth
  // for every block they list; nothing on disk changes until this run is
  // about to write, so a run that stops before then leaves them as they are.
  log_path_ = settings.LogPath;
  const engine::LogOwner owner{package.Digest(), package.Size(), run.Pic.FoundProductID,
                               run.Pic.SerialNumber};
  engine::InterruptedUpdate earlier = engine::ReadInterruptedUpdate(log_path_, run.Pic);
  const bool same_update = earlier.Identified && earlier.Owner == owner;
  if (same_update) pass.PreviousLog = std::move(earlier.Blocks);

  // Closing the progress window before the first write stops the update
  // with nothing written, whichever stage noticed it.
  engine::LogBuilt built = engine::DecideUpdate(pass, package);
  const engine::Outcome& decided = built.Outcome;
  std::vector<engine::LogRecord>& records = built.Records;
  if (io.Cancelled() || (decided.Succeeded && io.ProgressWindowClosed())) {
    return Stop(engine::Outcome::Cancel(engine::msg::kCanceled));
  }
  if (!decided.Succeeded) return Stop(decided);

  const std::optional<std::string> kept = earlier.Found ? engine::KeepInterruptedLog(log_path_) : std::nullopt;
  if (kept) {
    run.Events.On(event::Question{
        MsgIcon::None,
        same_update ? "An earlier update on this port did not complete. Its update log was kept as " + *kept +
                          "; keep it for technical support."
                    : "An earlier update on this port did not complete. Its update log was kept as " + *kept +
                          "; keep it for technical support. It was not made for this update package on this "
                          "instrument, so this update does not rely on it.",
        "Update log kept", MsgButtons::Ok});
  }
  if (const Done written = engine::WriteTextFile(log_path_, engine::FormatLog(records)); !written) {
    return Stop(engine::Outcome::Cancel("Error! The update log " + log_path_ + " cannot be written: " + written.Reason +
                                        ". Nothing was written to the instrument."));
  }
  // Before the first write the marker takes over every block this run and
  // the earlier runs of this update listed.
  std::string marker = engine::FormatMarker(owner, pass.PreviousLog, records);
  decltype(pass.PreviousLog)().swap(pass.PreviousLog);
  std::vector<engine::LogRecord>().swap(records);  // the transfer replays the log as written
  RunResult transferred = engine::Transfer(run, log_path_, marker);
  if (transferred.End != RunResult::End::Succeeded) return transferred;

  // A corrupted write whose packet still passed its checksum is found only
  // by reading the block back.
  Verification verification;
  if (Verify == VerifyMode::Always || (Verify == VerifyMode::Auto && run.Link.Trouble() != trouble_before)) {
    verified_ = true;
    engine::VerifyResult verified = engine::Verify(run, transferred.Records);
    verification = verified.Figures;
    if (!verified.Outcome.Succeeded) {
      // The instrument is not reset: it keeps its session for the retry.
      RunResult failed = RunResult::Failure(verified.Outcome.Message, RunResult::Then::ResetPort)
                             .Written(transferred.BlocksWritten, true);
      failed.Records = std::move(transferred.Records);
      failed.Verification = verification;
      return failed;
    }
  }
  RunResult completed = engine::Complete(log_path_).Written(transferred.BlocksWritten, verified_);
  completed.Records = std::move(transferred.Records);
  completed.Verification = verification;
  return completed;
}

}  // namespace lagunor
