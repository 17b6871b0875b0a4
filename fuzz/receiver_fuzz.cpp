// libFuzzer target for the packet receiver, driven through the whole core on
// the virtual host: a scripted far end plays the fuzzer's bytes back as the
// instrument's answers while the program waits, so the escape layer, packet
// collection, dispatch, the reply timer, the retries and the cancel sequence
// all run as they do on a line.
//
// Input:
//   byte 0   the situation (modulo 4): 0 waiting for a chip description
//            (one 'Q' exchange), 1 waiting for a block (one 'R' exchange),
//            2 waiting for an acknowledgement (one EOT exchange), 3 a whole
//            connection (wake-up, chip query, datamaps, and the disconnect or
//            port reset that follows a failure);
//   byte 1   its parameters: bits 0-2 the chip asked (modulo 6), bits 3-5
//            the number of chips known before (1 + value modulo 6), bits 6-7
//            the block asked (added to 0x100 + 0x40 * chip);
//   then     answers, each [delay][length][bytes]: after every packet or
//            wake-up the program sends, the far end sends the next answer's
//            bytes `delay` x 5 ms later (so past the 1000 ms reply timer
//            too); when the answers run out it stays silent.
//
// Besides crashes, sanitizer reports, hangs and deadlocks of virtual time it
// checks that the program never writes a block ('W'), that every exchange
// ends within its retries' time, that the chip table stays within its
// bounds, that only the system's own message boxes appear, and that a
// connection either succeeds with every present chip read or fails with the
// session ended and the buttons given back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "instrument/instrument_support.h"
#include "support/scripted_device.h"

namespace {

using namespace lagunor;
using testing::Bytes;
using testing::ScriptedDevice;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr int kPort = 1;
// One exchange: four transmissions, each waiting at most the reply timer and
// followed by the cancel pauses.
constexpr std::int64_t kExchangeMs =
    timing::kMaxTransmissions *
    (timing::kReplyTimeoutMs + timing::kCancelLeadMs + timing::kCancelTrailMs);

// The instrument tests' program world, with a scripted far end on port 1.
// What the program writes is checked from the far end's log only.
struct World : testing::World {
  World() { port.RecordWrites(false); }
  ScriptedDevice dev{host, port, kPort};
};

// The answers of the input, one per packet or wake-up heard.
class Answers {
 public:
  Answers(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ScriptedDevice::Answer Next() {
    if (pos_ + 2 > size_) return {};
    const std::int64_t delay = std::int64_t{data_[pos_]} * 5;
    std::size_t len = data_[pos_ + 1];
    pos_ += 2;
    if (len > size_ - pos_) len = size_ - pos_;
    Bytes bytes(data_ + pos_, data_ + pos_ + len);
    pos_ += len;
    return {{delay, std::move(bytes)}};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void CheckTable(const InstrumentPicture& pic) {
  Check(pic.ChipCount >= 0 && pic.ChipCount <= wire::kMaxChips);
  Check(pic.Chips.size() >= static_cast<std::size_t>(pic.ChipCount));
  for (const ChipRecord& c : pic.Chips) {
    Check(c.Blocks.empty() || c.Blocks.size() == static_cast<std::size_t>(c.BlockCount) + 1);
    Check(c.DatamapBlocks >= 0 && c.DatamapBlocks <= wire::kMaxDatamapBlocks);
    Check(c.DatamapStart >= 0 && c.DatamapStart + c.DatamapBlocks <= std::max(c.BlockCount, 0));
    Check(c.EntryCount >= 0 && (c.EntryCount == 0 || c.Entries.size() == static_cast<std::size_t>(c.EntryCount) + 1));
    if (c.HasEraseUnits) {
      Check(c.EraseUnits.size() == static_cast<std::size_t>(c.EraseUnitCount) + 1);
      std::int64_t blocks = 0;
      for (const EraseUnit& u : c.EraseUnits) blocks += u.Size / wire::kBlockSize;
      Check(blocks <= c.BlockCount);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int situation = data[0] % 4;
  const int chip = (data[1] & 0x07) % wire::kMaxChips;
  const int known = 1 + ((data[1] >> 3) & 0x07) % wire::kMaxChips;
  const int block = 0x100 + 0x40 * chip + (data[1] >> 6);

  World w;
  Answers answers(data + 2, size - 2);
  w.dev.responder = [&answers](const ScriptedDevice::Heard&) { return answers.Next(); };
  Core& core = w.core;
  const LinkState& link = core.Link.State;
  InstrumentPicture& pic = core.Pic;
  const std::int64_t start_ms = w.host.NowMs();
  w.host.SetTimeLimitMs(start_ms + 24 * 3600 * 1000);

  bool connected = false;
  try {
    if (situation == 3) {
      connected = core.Session.Connect().Connected();
    } else {
      // As after the wake-up, with the chips known so far.
      Check(core.Link.Serial.OpenPort(kPort));
      core.Link.State.SessionActive = true;
      pic.ChipCount = known;
      pic.Chips.assign(static_cast<std::size_t>(known) + 1, ChipRecord{});
      for (int i = 0; i < known; ++i) pic.Chip(i).Present = true;
      if (situation == 0) {
        QueryTable table;
        table.Records = known + 1;
        table.ChipCount = known;
        table.MayBeAbsent = core.App.ChipMayBeAbsent;
        const bool probing = core.App.ChipMayBeAbsent[static_cast<std::size_t>(chip)];
        TakeChipNotices(pic, core.Link.Query(chip, table, probing).Notices);
      } else if (situation == 1) {
        (void)core.Link.ReadBlock(chip, block);
      } else {
        (void)core.Link.EndOfTransmission(chip);
      }
      Check(!link.AwaitingReply && !link.CollectingPacket && !link.AwaitingBlock && !link.AwaitingChipInfo);
      Check(w.host.NowMs() - start_ms <= kExchangeMs);
      Check(w.dev.Packets().size() <= static_cast<std::size_t>(timing::kMaxTransmissions));
    }
  } catch (const VirtualDeadlock&) {
    Check(false);
  } catch (const VirtualTimeUp&) {
    Check(false);
  }

  // Nothing is ever written, and every exchange ended in bounded time.
  std::size_t heard = 0;
  for (const auto& h : w.dev.Log()) {
    if (h.kind == ScriptedDevice::Heard::Kind::Packet) Check(h.Command() != wire::kWrite);
    if (h.kind != ScriptedDevice::Heard::Kind::Control) ++heard;
  }
  Check(w.host.NowMs() - start_ms <=
        static_cast<std::int64_t>(heard + timing::kWakeAttempts) * kExchangeMs + 10'000);

  CheckTable(pic);
  static const std::set<std::string> kCaptions = {"Lagunor Connected?", "Upload aborted", "Bad Datamap",
                                                  "Empty Datamap Error", "Disconnect not successful"};
  for (const auto& m : w.ui.messages) Check(kCaptions.count(m.caption) == 1);

  if (situation == 3) {
    if (connected) {
      Check(core.Link.State.Connected && w.port.PortOpen());
      Check(pic.FoundProductID == 16);
      for (int i = 0; i < pic.ChipCount; ++i) {
        const ChipRecord& c = pic.Chip(i);
        if (c.Present) Check(c.EntryCount > 0);
      }
    } else {
      Check(!core.Link.State.Connected && !core.Link.State.SessionActive && w.ui.buttons_enabled);
      bool told = false;  // besides the question
      for (const auto& m : w.ui.messages) told = told || m.caption != "Lagunor Connected?";
      Check(told);
    }
  }
  return 0;
}
