// An instrument that misbehaves on purpose: impossible descriptions, broken
// datamaps, replies to questions nobody asked, checksum errors, control-code
// storms, endless data, silence and a device that goes away. Whatever it
// does, the connection ends in bounded (virtual) time with the system's own
// messages, the session ended, the buttons handed back and nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "instrument/instrument_support.h"

namespace lagunor::testing {
namespace {

using Heard = ScriptedDevice::Heard;
using scripted::Ack;
using scripted::Cat;
using scripted::ChipInfo;

constexpr int kPort = 1;
// Far more than any failing connection needs: waits past it throw.
constexpr std::int64_t kVirtualLimitMs = 30 * 60 * 1000;

// A good two-chip instrument that the cases spoil one way or another.
const ChipInfo kMaster{.chip = 0, .chip_count = 2, .flags = 0x01, .datamap_start = 248, .datamap_blocks = 2};
const ChipInfo kSlave{.chip = 1, .chip_count = 2, .flags = 0x01, .datamap_start = 16, .datamap_blocks = 1};
const std::vector<Row> kMasterRows = {{19, 1, 0, 8, 0x1234}, {12, 1, 2, 3, 0}, {17, 0x0100, 0x3039, 0, 0}};
const std::vector<Row> kSlaveRows = {{2, 1, 0, 40, 0x0102}};

struct HostileWorld : World {
  HostileWorld() : dev(host, port, kPort) { host.SetTimeLimitMs(kVirtualLimitMs); }

  // Bytes every `period_ms` from now on, for as long as the test runs.
  void Flood(std::int64_t period_ms, std::function<Bytes()> next) {
    host.ScheduleInUs(period_ms * 1000, [this, period_ms, next] {
      dev.SendNow(next());
      Flood(period_ms, next);
    });
  }

  ScriptedDevice dev;
};

using Responder = std::function<ScriptedDevice::Answer(const Heard&)>;

ScriptedDevice::Answer Now(Bytes bytes) { return {{ScriptedDevice::kDefaultDelayMs, std::move(bytes)}}; }

// The datamap block `block` of a chip whose image is `image`.
Bytes ImageBlock(const Bytes& image, const ChipInfo& chip, int block) {
  Bytes data(64, 0xFF);
  const long offset = (static_cast<long>(block) - chip.datamap_start) * 64;
  for (long i = 0; i < 64; ++i) {
    const long at = offset + i;
    if (at >= 0 && at < static_cast<long>(image.size())) data[static_cast<std::size_t>(i)] = image[static_cast<std::size_t>(at)];
  }
  return data;
}

// An instrument that answers like a good one, with the given descriptions
// and datamap images, unless `spoil` answers first (non-empty answer).
Responder Instrument(ChipInfo master, ChipInfo slave, Bytes master_image, Bytes slave_image,
                     std::function<std::optional<ScriptedDevice::Answer>(const Heard&)> spoil = nullptr) {
  return [=](const Heard& h) -> ScriptedDevice::Answer {
    if (spoil) {
      if (auto a = spoil(h)) return *a;
    }
    if (h.kind == Heard::Kind::WakeUp) return {{60, Ack()}};
    const bool is_master = h.Chip() == 0;
    const ChipInfo& chip = is_master ? master : slave;
    switch (h.Command()) {
      case 'Q': return Now(Cat(scripted::ChipReply(chip), Ack()));
      case 'R':
        return Now(Cat(scripted::BlockReply(static_cast<std::uint8_t>(h.Chip()), static_cast<std::uint16_t>(h.Block()),
                                            ImageBlock(is_master ? master_image : slave_image, chip, h.Block())),
                       Ack()));
      default: return Now(Ack());
    }
  };
}

Responder GoodInstrumentExcept(std::function<std::optional<ScriptedDevice::Answer>(const Heard&)> spoil) {
  return Instrument(kMaster, kSlave, DatamapBytes(kMasterRows), DatamapBytes(kSlaveRows), std::move(spoil));
}

Responder WithDescriptions(ChipInfo master, ChipInfo slave = kSlave) {
  return Instrument(master, slave, DatamapBytes(kMasterRows), DatamapBytes(kSlaveRows));
}

Responder WithMasterImage(Bytes image) { return Instrument(kMaster, kSlave, std::move(image), DatamapBytes(kSlaveRows)); }

bool IsRead(const Heard& h) { return h.kind == Heard::Kind::Packet && h.Command() == 'R'; }
bool IsQuery(const Heard& h) { return h.kind == Heard::Kind::Packet && h.Command() == 'Q'; }

struct Case {
  const char* name;
  Responder respond;
  // The reason the chip query gives ("" when the case may end in several).
  std::string reason;
  // The description refusal kept for the front end, when there is one.
  std::string refusal;
  // Extra misbehaviour set up before connecting (floods, a vanishing port).
  std::function<void(HostileWorld&)> setup = nullptr;
  // A datamap refused: the "Bad Datamap" box, then the empty-datamap error.
  bool bad_datamap = false;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::string unable = "Unable to communicate with chip #1";
  const std::string lost = "Connection with device has been lost!";

  // Impossible chip descriptions.
  for (int count : {0, 7, 255}) {
    ChipInfo m = kMaster;
    m.chip_count = static_cast<std::uint8_t>(count);
    cases.push_back({"claims chips", WithDescriptions(m), unable,
                     "Chip #1 reported " + std::to_string(count) + " chips; 1 to 6 are supported"});
  }
  {
    ChipInfo m = kMaster;
    m.flags = 0x05;
    m.erase_units = {0xF8, 0x01};  // 2^31 bytes
    cases.push_back({"erase unit exponent 31", WithDescriptions(m), unable,
                     "Chip #1 reported erase units of 2^31 bytes; at most 2^30 are supported"});
    m.erase_units = {0x30, 0x10, 0x50, 0xFF};  // 16 small units, then 255 of 1024 bytes
    cases.push_back({"erase units far past the chip", WithDescriptions(m), unable,
                     "Chip #1 reported erase units beyond its 256 blocks"});
    ChipInfo s = kSlave;
    s.flags = 0x03;
    s.datamap_start = 0;
    s.datamap_blocks = 65535;
    cases.push_back({"a 65535-block datamap", WithDescriptions(kMaster, s), "Unable to communicate with chip #2",
                     "Chip #2 reported a datamap of 65535 blocks; none needs more than 10240"});
  }

  // Datamap images.
  {
    std::vector<Row> rows(255, Row{1, 1, 0, 1, 0});
    Bytes image = DatamapBytes(rows);
    image.resize(2 * 64);  // the count claims 255 rows; two blocks hold 12
    cases.push_back({"255 entries in two blocks", WithMasterImage(image), "", "", nullptr, true});
    cases.push_back({"IDs 0 and 65535", WithMasterImage(DatamapBytes({{0, 1, 0, 1, 0}, {65535, 1, 0, 1, 0}})), "",
                     "", nullptr, true});
    // Escape, BEL and line-end bytes everywhere and a count that never ends.
    Bytes controls(2 * 64);
    for (std::size_t i = 0; i < controls.size(); ++i) controls[i] = std::array<std::uint8_t, 5>{0x1B, 0x07, 0x0D, 0x0A, 0x00}[i % 5];
    controls[0] = 0xFF;
    controls[1] = 0xFF;
    cases.push_back({"control bytes and no end", WithMasterImage(controls), "", "", nullptr, true});
  }

  // Replies that do not match the request.
  cases.push_back({"blocks not asked for", GoodInstrumentExcept([](const Heard& h) -> std::optional<ScriptedDevice::Answer> {
                     if (!IsRead(h)) return std::nullopt;
                     return Now(Cat(scripted::BlockReply(0, static_cast<std::uint16_t>(h.Block() + 1), Bytes(64, 0)), Ack()));
                   }),
                   lost, ""});
  cases.push_back({"chips not asked for", GoodInstrumentExcept([](const Heard& h) -> std::optional<ScriptedDevice::Answer> {
                     if (IsRead(h)) return Now(Cat(scripted::BlockReply(5, static_cast<std::uint16_t>(h.Block()), Bytes(64, 0)), Ack()));
                     if (IsQuery(h)) return Now(Cat(scripted::ChipReply({.chip = 3, .chip_count = 2}), Ack()));
                     return std::nullopt;
                   }),
                   unable, ""});
  cases.push_back({"checksum errors on every reply", GoodInstrumentExcept([](const Heard& h) -> std::optional<ScriptedDevice::Answer> {
                     if (h.kind != Heard::Kind::Packet) return std::nullopt;
                     return Now(Cat(scripted::PacketWithCrc(scripted::ChipPayload(kMaster), 0xDEAD), Ack()));
                   }),
                   unable, ""});
  cases.push_back({"errors about chips that do not exist", GoodInstrumentExcept([](const Heard& h) -> std::optional<ScriptedDevice::Answer> {
                     if (h.kind != Heard::Kind::Packet) return std::nullopt;
                     return Now(Cat(scripted::ErrorReply(0, "SNAK", 200), scripted::ErrorReply(9, "SPI!", 77), Ack()));
                   }),
                   unable, ""});

  // Storms and floods.
  Bytes bels;
  for (int i = 0; i < 500; ++i) bels = Cat(bels, scripted::Bel());
  cases.push_back({"BEL storm", GoodInstrumentExcept([bels](const Heard& h) -> std::optional<ScriptedDevice::Answer> {
                     if (h.kind != Heard::Kind::Packet) return std::nullopt;
                     return Now(bels);
                   }),
                   unable, ""});
  cases.push_back({"ACK storm from the start", GoodInstrumentExcept([](const Heard&) { return std::optional<ScriptedDevice::Answer>(ScriptedDevice::Answer{}); }),
                   unable, "",
                   [](HostileWorld& w) { w.Flood(3, [] { return Cat(Ack(), Ack(), Ack()); }); }});
  cases.push_back({"an endless packet", GoodInstrumentExcept([](const Heard&) { return std::optional<ScriptedDevice::Answer>(ScriptedDevice::Answer{}); }),
                   "", "",
                   [](HostileWorld& w) { w.Flood(1, [] { return Bytes(12, 'C'); }); }});
  cases.push_back({"random bytes at line speed", GoodInstrumentExcept([](const Heard&) { return std::optional<ScriptedDevice::Answer>(ScriptedDevice::Answer{}); }),
                   "", "",
                   [](HostileWorld& w) {
                     auto rng = std::make_shared<std::mt19937>(9);
                     // 115200 baud, 10 bits a byte: about 12 bytes a millisecond.
                     w.Flood(1, [rng] {
                       Bytes b(12);
                       for (auto& x : b) x = static_cast<std::uint8_t>((*rng)() & 0xFF);
                       return b;
                     });
                   }});

  // Silence and a vanishing device.
  cases.push_back({"silence mid-datamap", GoodInstrumentExcept([](const Heard& h) -> std::optional<ScriptedDevice::Answer> {
                     if (IsRead(h) && h.Block() == kMaster.datamap_start + 1) return ScriptedDevice::Answer{};
                     return std::nullopt;
                   }),
                   lost, ""});
  cases.push_back({"device vanishes mid-session", nullptr, lost, "", [](HostileWorld& w) {
                     w.dev.responder = GoodInstrumentExcept([&w](const Heard& h) -> std::optional<ScriptedDevice::Answer> {
                       if (IsRead(h) && h.Block() == kMaster.datamap_start + 1) {
                         w.host.ScheduleInUs(1000, [&w] { w.port.RemovePort(kPort); });
                         return ScriptedDevice::Answer{};
                       }
                       return std::nullopt;
                     });
                   }});
  return cases;
}

TEST(HostileInstrument, EveryCaseEndsInBoundedTimeWithTheSystemsMessagesAndNothingWritten) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + (c.refusal.empty() ? "" : ": " + c.refusal));
    HostileWorld w;
    if (c.respond) w.dev.responder = c.respond;
    if (c.setup) c.setup(w);

    ConnectionResult result;
    result.Outcome = ConnectionResult::Outcome::Connected;
    ASSERT_NO_THROW(result = w.core.Session.Connect());
    EXPECT_FALSE(result.Connected());
    EXPECT_LT(w.host.NowMs(), 5 * 60 * 1000) << "virtual ms spent";

    // The session is over and the user has the window back.
    EXPECT_FALSE(w.core.Link.State.Connected);
    EXPECT_FALSE(w.core.Link.State.SessionActive);
    EXPECT_TRUE(w.ui.buttons_enabled);

    for (const auto& p : w.dev.Packets()) EXPECT_NE(p.Command(), 'W');

    // Only the system's own boxes, ending in the connection's failure.
    const std::vector<std::string> aborts = Texts(w.ui, "Upload aborted");
    if (c.bad_datamap) {
      EXPECT_EQ(Texts(w.ui, "Bad Datamap"),
                std::vector<std::string>{"Error: Chip #1 contains an invalid datamap!\r\n(Press OK to continue)"});
      EXPECT_EQ(Texts(w.ui, "Empty Datamap Error"),
                std::vector<std::string>{"Error while connecting to the Lagunor (Empty datamap). Please try again."});
      EXPECT_TRUE(aborts.empty());
    } else {
      ASSERT_FALSE(aborts.empty());
      EXPECT_EQ(aborts.back().rfind("Error connecting to instrument:\r\n", 0), 0u) << aborts.back();
      if (!c.reason.empty()) {
        EXPECT_EQ(aborts.front(), c.reason);
        EXPECT_EQ(aborts.back(), "Error connecting to instrument:\r\n" + c.reason + ChipQuery::kAdvice);
      }
    }
    for (const auto& m : w.ui.messages) {
      EXPECT_TRUE(m.caption == "Lagunor Connected?" || m.caption == "Upload aborted" || m.caption == "Bad Datamap" ||
                  m.caption == "Empty Datamap Error" || m.caption == "Disconnect not successful")
          << m.caption;
    }
    EXPECT_EQ(result.Refusal, c.refusal);
    EXPECT_EQ(w.core.App.LastRefusal, c.refusal);  // kept for the front ends
  }
}

}  // namespace
}  // namespace lagunor::testing
