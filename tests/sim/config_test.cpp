// The JSON configuration: what it refuses, and the datamaps it can describe.
#include <gtest/gtest.h>

#include <string>

#include "sim_harness.h"

namespace lagunor::sim::testing {
namespace {

TEST(SimConfig, RefusesMistakesNamingWhereTheyAre) {
  // Each case pairs a malformed document with a fragment its error must contain. The fragments
  // name the JSON path of the offending value, such as chips[1].erase_units[0].size_exp, so the
  // check is a substring search rather than an exact match.
  struct Case {
    const char* json;
    const char* error;  // a part of the message
  };
  // Some of the worked limits: a one-block datamap holds 64 bytes, but a 2-byte count plus seven
  // 10-byte entries needs 72. Datamap start 255 with 2 blocks needs block 256, past the last block
  // 255 of a 256-block chip. An automatic CRC or a flash fill starting at 250 with 10 blocks
  // likewise reaches 259.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"{}", "chips: missing"},
      {R"({"chips": []})", "chips: 0 chips"},
      {R"({"baudrate": 9600, "chips": [{}]})", "baudrate: unknown key"},
      {R"({"baud": -1, "chips": [{}]})", "baud: must be 0..4000000"},
      {R"({"block_program_ms": "fast", "chips": [{}]})", "block_program_ms: must be a number"},
      {R"({"chips": [{"bigg": true}]})", "chips[0].bigg: unknown key"},
      {R"({"chips": [{}, {"erase_units": [{"size_exp": 5, "count": 1}]}]})", "chips[1].erase_units[0].size_exp"},
      {R"({"chips": [{"erase_units": [{"size_exp": 10, "count": 2048}]}]})", "chips[0].erase_units[0].count"},
      {R"({"chips": [{"datamap_start": 255, "datamap_blocks": 2}]})", "do not fit in the chip's 256 blocks"},
      {R"({"chips": [{"datamap_blocks": 1, "datamap": [{"id":1},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6},{"id":7}]}]})",
       "7 entries need 72 bytes"},
      {R"({"chips": [{"datamap_blocks": 1, "datamap": [{"id": 1, "version": 70000}]}]})",
       "chips[0].datamap[0].version: must be 0..65535"},
      {R"({"chips": [{"datamap_blocks": 1, "datamap": [{"id": 1, "start": 250, "length": 10}]}]})",
       "\"auto\" CRC over blocks 250..259"},
      {R"({"chips": [{"datamap_blocks": 1, "datamap": [], "datamap_hex": "00"}]})", "not both"},
      {R"({"chips": [{"datamap_blocks": 1, "datamap_hex": "0G"}]})", "'G' is not a hexadecimal digit"},
      {R"({"chips": [{"flash": [{"start": 0, "hex": "00FF"}]}]})", "whole blocks"},
      {R"({"chips": [{"flash": [{"start": 250, "count": 10, "fill": "00"}]}]})", "chips[0].flash[0]: blocks 250..259"},
      {R"({"chips": [{"flash": [{"start": 0, "count": 1, "fill": "00", "random": 3}]}]})", "exactly one of"},
      {R"({"chips": [{}], "faults": [{"mode": "nack", "p": 0.5}]})", "unknown fault mode \"nack\""},
      {R"({"chips": [{}], "faults": [{"mode": "nak", "p": 1.5}]})", "faults[0].p: must be a probability"},
      {R"({"chips": [{}], "faults": [{"mode": "nak"}]})", "nak needs \"p\""},
      {R"({"chips": [{}], "faults": [{"mode": "silent-after-writes"}]})", "needs \"n\""},
      {R"({"chips": [{}], "faults": ["drop-ack"]})", "faults[0]: drop-ack needs a probability"},
      {R"({"chips": [{}], "faults": [{"mode": "bad-write-at", "p": 0.5}]})", "bad-write-at takes no probability"},
      {R"({"chips": [{}], "faults": [{"mode": "bad-write", "n": 2}]})", "bad-write needs \"p\""},
      {R"({"chips": [{}], "master_eot": "session-goes"})", "master_eot: must be"},
  };
  // A case passes only if there is no Config and the message carries the fragment. The JSON and
  // the full message are streamed on failure so the failing case can be told apart.
  for (const Case& k : cases) {
    const ConfigResult r = ParseConfig(k.json);
    EXPECT_FALSE(r.Config.has_value()) << k.json;
    EXPECT_NE(r.Error.find(k.error), std::string::npos) << k.json << "\n  gave: " << r.Error;
  }
  // A file that cannot be opened is reported by ParseConfigFile as an error naming the path.
  EXPECT_NE(ParseConfigFile("/nonexistent/sim.json").Error.find("cannot read /nonexistent/sim.json"),
            std::string::npos);
  // Nested 300,000 arrays deep: refused before anything recurses into it.
  const std::string deep = R"({"chips": )" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // This message is compared whole, not as a fragment. The limit counts arrays and objects
  // together, 64 levels in all.
  EXPECT_EQ(ParseConfig(deep).Error, "not valid JSON: nested deeper than 64 arrays and objects");
}

TEST(SimConfig, FaultSpecsOfTheCommandLine) {
  // Each valid spec must round-trip: FaultText of the parsed fault gives back the same string. So
  // probabilities print in their shortest form ("1", "0.125"), and a mode without a value
  // ("silent") prints with no colon.
  for (const char* good : {"corrupt-rx:0.01", "corrupt-tx:1", "nak:0.25", "silent", "silent-after-writes:3",
                           "stray-control:0.5", "error-report:0", "drop-ack:0.125", "bad-write:0.01",
                           "bad-write-at:7"}) {
    const FaultResult f = ParseFault(good);
    ASSERT_TRUE(f.Fault.has_value()) << good << ": " << f.Error;
    EXPECT_EQ(FaultText(*f.Fault), good);
  }
  // The refused specs cover a missing probability, one above 1, a non-number, a value on a mode
  // that takes none, and a negative or missing write count. They also cover an unknown mode, a
  // fractional count for bad-write-at, a bad-write probability of 3, and the empty string.
  for (const char* bad : {"nak", "nak:2", "nak:x", "silent:1", "silent-after-writes:-1", "silent-after-writes",
                          "pulled-cable:3", "bad-write-at:0.5", "bad-write:3", ""}) {
    EXPECT_FALSE(ParseFault(bad).Fault.has_value()) << bad;
  }
}

TEST(SimConfig, DatamapImagesAsConfigured) {
  // Each case wraps one chip JSON into a whole config and reads blocks 10 and 11 back from the
  // instrument's flash. The 128-byte image must start with head and be 0xFF from erased_from
  // onward.
  struct Case {
    const char* what;
    const char* chip;  // JSON of chip 0; its datamap is blocks 10-11
    Bytes head;        // first bytes of the image
    std::size_t erased_from;
  };
  // In the first case the image holds a 2-byte big-endian entry count (2), then ten bytes per
  // entry: id, version, start, length and CRC, each 16 bits. The first entry's CRC is copied from
  // the JSON. The second's is computed over blocks 0 and 1, which are zero-filled and come out
  // 0x0000. So erased_from is 2 + 2 × 10 = 22. With no entries only the zero count is written, and
  // with no datamap at all every byte stays erased.
  const Case cases[] = {
      {"entries, CRC given and automatic",
       R"({"datamap_start": 10, "datamap_blocks": 2, "flash": [{"start": 0, "count": 2, "fill": "00"}],
           "datamap": [{"id": 151, "version": "0x0102", "start": 3, "length": 4, "crc": "0xBEEF"},
                       {"id": 9, "start": 0, "length": 2}]})",
       {0x00, 0x02, 0x00, 151, 0x01, 0x02, 0x00, 0x03, 0x00, 0x04, 0xBE, 0xEF, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x02, 0x00, 0x00},
       22},
      {"no entries", R"({"datamap_start": 10, "datamap_blocks": 2, "datamap": []})", {0x00, 0x00}, 2},
      {"erased", R"({"datamap_start": 10, "datamap_blocks": 2})", {}, 0},
      {"raw image", R"({"datamap_start": 10, "datamap_blocks": 2, "datamap_hex": "0001 0011 0015 1234 0000 0000"})",
       {0x00, 0x01, 0x00, 0x11, 0x00, 0x15, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00},
       12},
  };
  for (const Case& k : cases) {
    // Baud 0 spends no line time, so building the bench costs nothing. The case's chip becomes
    // chip 0 of a one-chip config.
    Bench bench(ParseOrFail(std::string(R"({"baud": 0, "chips": [)") + k.chip + "]}"));
    Bytes image;
    for (std::uint32_t b : {10u, 11u}) {
      const Block block = bench.instrument().Flash(0).Read(b);
      image.insert(image.end(), block.begin(), block.end());
    }
    // Only the leading head.size() bytes are compared. The tail is then checked byte by byte, and
    // the ASSERT stops at the first byte that is not 0xFF, naming it.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(k.head.size())), k.head) << k.what;
    for (std::size_t i = k.erased_from; i < image.size(); ++i) ASSERT_EQ(image[i], 0xFF) << k.what << " byte " << i;
  }
}

TEST(SimConfig, TheSampleIsValidAndLaidOutAsDocumented) {
  const ConfigResult r = ParseConfig(SampleConfigJson());
  ASSERT_TRUE(r.Config.has_value()) << r.Error;
  const Config& c = *r.Config;
  ASSERT_EQ(c.Chips.size(), 2u);
  EXPECT_FALSE(c.Chips[0].Big);
  EXPECT_TRUE(c.Chips[0].EraseUnits.empty());
  EXPECT_TRUE(c.Chips[1].Big);
  EXPECT_TRUE(c.Chips[0].TakesEot && c.Chips[1].TakesEot);
  // The erase units cover chip 1 exactly.
  std::uint64_t bytes = 0;
  // This sums 2^SizeExp × Count over the runs in 64-bit arithmetic. 65536 blocks of 64 bytes make
  // 4,194,304 bytes, which the runs must match exactly.
  for (const EraseRun& u : c.Chips[1].EraseUnits) bytes += (std::uint64_t{1} << u.SizeExp) * static_cast<unsigned>(u.Count);
  EXPECT_EQ(bytes, 65536u * 64u);
}

// A snapshot of the updater as the instrument: the description as listed,
// the blocks it holds, every other block erased.
std::string SnapshotText(const std::string& chip1) {
  // Chip 0 is a 256-block chip with its datamap at block 248 and three stored blocks: 5 (zeros
  // ending in 0x5A), 6 (all 0x66) and 9 (all 0x99). Each hex string is 128 digits, one 64-byte
  // block. chip1 is spliced in verbatim as the second chip, so each caller chooses its fields.
  const std::string block5 = std::string(126, '0') + "5a";  // lower case is read too
  return R"({"schema": "lagunor-update/snapshot/1", "program": "x", "port": "p", "all_blocks": false,
             "product_id": 16, "serial_number": 1, "code_version": "1.00.00", "vexa_version": "0.00.00",
             "chip_count": 2, "chips": [{"chip": 1, "present": true, "blocks": 256, "datamap_start": 248,
             "datamap_blocks": 1, "takes_eot": false, "erase_units": false, "erase_unit_bytes": [],
             "datamap": [], "flash": [{"block": 5, "hex": ")" +
         block5 + R"("}, {"block": 6, "hex": ")" + std::string(128, '6') + R"("},
             {"block": 9, "hex": ")" + std::string(128, '9') + R"("}]}, )" + chip1 + "]}";
}

TEST(SimConfig, ASnapshotIsTheInstrumentItWasTakenOf) {
  // The byte sizes 1024, 1024, 8192, 1024 become runs of equal exponents. The two adjacent 1024s
  // make one run of 2^10 × 2, 8192 becomes 2^13, and the last 1024 is a run of its own because it
  // does not adjoin the first two.
  const ConfigResult r = ParseSnapshot(SnapshotText(
      R"({"chip": 2, "present": true, "blocks": 65536, "datamap_start": 16, "datamap_blocks": 2, "takes_eot": true,
          "erase_units": true, "erase_unit_bytes": [1024, 1024, 8192, 1024], "datamap": [], "flash": []})"));
  ASSERT_TRUE(r.Config.has_value()) << r.Error;
  const Config& c = *r.Config;
  ASSERT_EQ(c.Chips.size(), 2u);
  EXPECT_FALSE(c.Chips[0].Big);
  EXPECT_FALSE(c.Chips[0].TakesEot);
  EXPECT_FALSE(c.Chips[0].EraseFlag);
  EXPECT_EQ(c.Chips[0].DatamapStart, 248);
  EXPECT_FALSE(c.Chips[0].Datamap.has_value() || c.Chips[0].DatamapImage.has_value())
      << "the datamap blocks hold what the snapshot read there";
  EXPECT_TRUE(c.Chips[1].Big);
  EXPECT_TRUE(c.Chips[1].EraseFlag);
  ASSERT_EQ(c.Chips[1].EraseUnits.size(), 3u);
  EXPECT_EQ(c.Chips[1].EraseUnits[0].SizeExp, 10);
  EXPECT_EQ(c.Chips[1].EraseUnits[0].Count, 2);
  EXPECT_EQ(c.Chips[1].EraseUnits[1].SizeExp, 13);
  EXPECT_EQ(c.Chips[1].EraseUnits[2].SizeExp, 10);

  // BuildFlash gives one ChipFlash per chip. Blocks the snapshot listed read back as listed, every
  // other block reads 0xFF, and Stored() holds only the listed blocks.
  const std::vector<ChipFlash> flash = BuildFlash(c);
  Block five{};
  five.fill(0x00);
  five[63] = 0x5A;
  Block erased{};
  erased.fill(0xFF);
  EXPECT_EQ(flash[0].Read(5), five);
  EXPECT_EQ(flash[0].Read(6)[0], 0x66);
  EXPECT_EQ(flash[0].Read(7), erased);
  EXPECT_EQ(flash[0].Read(9)[63], 0x99);
  EXPECT_EQ(flash[0].Stored().size(), 3u);
  EXPECT_TRUE(flash[1].Stored().empty());
}

TEST(SimConfig, RefusesSnapshotsItCannotPlay) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // a part of the message
  };
  const std::string absent = R"({"chip": 2, "present": false})";
  // This builds a present chip 2 with its datamap at block 0, taking EOT and without erase units.
  // fields is appended last, so a case can supply "flash" or leave it out. blocks and units vary
  // the chip size and the erase unit list.
  auto chip2 = [](const std::string& fields, const std::string& blocks = "256", const std::string& units = "") {
    return R"({"chip": 2, "present": true, "blocks": )" + blocks + R"(, "datamap_start": 0, "datamap_blocks": 1,
               "takes_eot": true, "erase_units": false, "erase_unit_bytes": [)" + units + R"(], "datamap": [], )" +
           fields + "}";
  };
  // In "blocks out of order" block 7 is repeated, so ascending means strictly ascending and a
  // duplicate is refused too.
  const Case cases[] = {
      {"not JSON", "{\"schema\"", "not valid JSON"},
      {"a configuration", R"({"chips": [{}]})", "schema: missing"},
      {"another document", R"({"schema": "lagunor-update/info/1", "chips": []})", "is not \"lagunor-update/snapshot/1\""},
      {"chips out of order", SnapshotText(R"({"chip": 3, "present": false})"), "chips[1].chip: chips must be numbered"},
      {"a chip of 300 blocks", SnapshotText(chip2(R"("flash": [])", "300")), "chips[1].blocks: must be 256 or 65536"},
      {"a block off the chip", SnapshotText(chip2(R"("flash": [{"block": 256, "hex": ")" + std::string(128, '0') + "\"}]")),
       "chips[1].flash[0].block: 256"},
      {"blocks out of order", SnapshotText(chip2(R"("flash": [{"block": 7, "hex": ")" + std::string(128, '0') +
                                                  R"("}, {"block": 7, "hex": ")" + std::string(128, '0') + "\"}]")),
       "chips[1].flash[1].block: 7: blocks must ascend"},
      {"half a block", SnapshotText(chip2(R"("flash": [{"block": 1, "hex": "00"}])")),
       "chips[1].flash[0].hex: must be one block"},
      {"a unit that is no power of two", SnapshotText(chip2(R"("flash": [])", "256", "1024, 1000")),
       "chips[1].erase_unit_bytes[1]: must be a power of two"},
      {"no flash", SnapshotText(chip2(R"("x": 1)")), "chips[1]: missing \"flash\""},
      {"nested 300,000 arrays deep", SnapshotText(chip2(R"("flash": [], "x": )" + std::string(300000, '[') +
                                                        std::string(300000, ']'))),
       "not valid JSON: nested deeper than 64 arrays and objects"},
  };
  for (const Case& k : cases) {
    // SCOPED_TRACE attaches the case name to every failure reported in this iteration, in place of
    // the long snapshot text.
    SCOPED_TRACE(k.what);
    const ConfigResult r = ParseSnapshot(k.text);
    EXPECT_FALSE(r.Config.has_value());
    EXPECT_NE(r.Error.find(k.error), std::string::npos) << r.Error;
  }
  // An absent chip needs only "chip" and "present": false, and it parses and plays as Absent. A
  // present chip without "flash" is refused, as shown above.
  EXPECT_TRUE(ParseSnapshot(SnapshotText(absent)).Config.has_value()) << "an absent chip is played as absent";
  EXPECT_TRUE(ParseSnapshot(SnapshotText(absent)).Config->Chips[1].Absent);
}

}  // namespace
}  // namespace lagunor::sim::testing
