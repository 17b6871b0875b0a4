// The simulated instrument on the virtual host, byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "sim/wire.h"
#include "sim_harness.h"

namespace lagunor::sim::testing {
namespace {

TEST(SimWire, ChecksumReferenceValues) {
  const std::string digits = "123456789";
  // Crc16 takes a byte pointer and a length, hence the cast from the string's characters.
  const auto* d = reinterpret_cast<const std::uint8_t*>(digits.data());
  EXPECT_EQ(Crc16(d, 9), 0xBEEF);
  const std::string abc = "abc";
  EXPECT_EQ(Crc16(reinterpret_cast<const std::uint8_t*>(abc.data()), 3), 0x1EE4);
  const Payload zeros{};
  // All-zero input leaves the register at zero.
  EXPECT_EQ(Crc16(zeros.data(), zeros.size()), 0x0000);
  // With two zero bytes appended the register holds CRC-16/XMODEM, whose
  // published check value over "123456789" is 0x31C3.
  Bytes augmented(d, d + 9);
  augmented.push_back(0);
  augmented.push_back(0);
  EXPECT_EQ(Crc16(augmented.data(), augmented.size()), 0x31C3);
}

TEST(SimIdle, StreamsWholeLinesUntilTheFirstStar) {
  Config c = ParseOrFail(kSmallConfig);
  c.Baud = 10000;  // 1 ms a byte
  c.IdleText = "IDLE {n} OK";
  Bench bench(c);
  // Each line "IDLE n OK\r\n" is 11 bytes at 1 ms each. So the lines sent at 0, 250, 500 and 750
  // ms arrive at 11, 261, 511 and 761 ms, all before 770.
  bench.RunMs(770);
  ASSERT_EQ(bench.rx.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string line = "IDLE " + std::to_string(i) + " OK\r\n";
    EXPECT_EQ(bench.rx[i].bytes, Text(line)) << "each line arrives whole, CR LF included";
    // Sent every 250 ms, arriving when its last byte is through.
    EXPECT_EQ(bench.rx[i].t_us, static_cast<std::int64_t>(i * 250000 + line.size() * 1000));
  }

  // While the program's end is closed the lines are lost, the stream goes on.
  bench.port.SetPortOpen(false);
  // With the port closed from 770 to 1270 ms, the lines sent at 1000 and 1250 ms are lost, but {n}
  // still counts them. So the line sent at 1500 ms, arriving at 1511, is number 6.
  bench.RunMs(500);
  bench.port.SetPortOpen(true);
  bench.RunMs(250);
  ASSERT_EQ(bench.rx.size(), 5u);
  EXPECT_EQ(bench.rx[4].bytes, Text("IDLE 6 OK\r\n"));

  // '*' lands at 1756 ms: the line sent from 1750 ms is cut, nothing follows.
  bench.RunMs(235);
  const std::size_t mark = bench.Mark();
  bench.Send({'*'});
  bench.RunMs(3000);
  // Nothing arrives in the next three seconds, not even a fresh line, and Streaming() reports the
  // stream stopped.
  EXPECT_EQ(bench.Since(mark), Bytes{});
  EXPECT_FALSE(bench.instrument().Streaming());
}

TEST(SimWake, AcknowledgesBetween50And100MsLaterWithASeededDelay) {
  std::set<std::int64_t> delays;
  // For each of 12 seeds the same wake-up runs twice. The delay from the second '*' to its ACK
  // must lie in 50..100 ms and match on both runs, and across the seeds it must take more than six
  // distinct values.
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    std::int64_t first = -1;
    for (int run = 0; run < 2; ++run) {
      Config c = ParseOrFail(kSmallConfig);
      c.Seed = seed;
      Bench bench(c);
      bench.RunMs(5);
      bench.Send({'*'});
      bench.RunMs(10);
      const std::int64_t sent = bench.host.NowUs();
      const std::size_t mark = bench.Mark();
      bench.Send({'*'});
      bench.RunMs(300);
      ASSERT_EQ(bench.Since(mark), kAck);
      // The delay runs from the moment the second '*' starts to go out to the arrival time of the
      // first chunk after the mark.
      const std::int64_t delay = bench.rx[mark].t_us - sent;
      EXPECT_GE(delay, 50000);
      EXPECT_LE(delay, 100000);
      if (run == 0) first = delay;
      EXPECT_EQ(delay, first) << "same seed, same delay";
      EXPECT_EQ(bench.instrument().state(), Instrument::State::kSession);
    }
    delays.insert(first);
  }
  EXPECT_GT(delays.size(), 6u) << "the delay should vary with the seed";
}

TEST(SimSession, AStarPairInsideASessionIsAcknowledgedAgain) {
  Bench bench(ParseOrFail(kSmallConfig));
  bench.Wake();
  bench.Send({'*'});
  bench.RunMs(10);
  const std::size_t mark = bench.Mark();
  bench.Send({'*'});
  bench.RunMs(150);
  EXPECT_EQ(bench.Since(mark), kAck);
  // ... and the session still takes packets.
  const Bytes r = bench.Exchange(Frame(Make('R', 0, 3)));
  // A 'B' reply is at least 72 framed bytes plus the 2-byte ACK; escaping can only lengthen it.
  ASSERT_GE(r.size(), 74u);
  EXPECT_EQ(r[0], 'B');
  EXPECT_EQ(Bytes(r.end() - 2, r.end()), kAck);
}

TEST(SimSession, QueryRepliesDescribeEachChip) {
  Bench bench(ParseOrFail(kSmallConfig));
  bench.Wake();
  struct Case {
    int chip;
    std::vector<std::pair<int, std::uint8_t>> bytes;  // index, value in the 'C' payload
  };
  const Case cases[] = {
      // chip count 4; last block 255; datamap 250, 1 block; takes EOT; no units.
      {0, {{2, 4}, {6, 0x00}, {7, 0xFF}, {8, 0x00}, {9, 250}, {10, 0}, {11, 1}, {12, 0x01}}},
      // 65536 blocks, erase units 4 x 2^8 (0x40 0x04) and 2 x 2^10 (0x50 0x02).
      {1,
       {{2, 4}, {6, 0xFF}, {7, 0xFF}, {9, 40}, {11, 2}, {12, 0x07}, {14, 0x40}, {15, 0x04}, {16, 0x50}, {17, 0x02}}},
      {3, {{2, 4}, {7, 0xFF}, {12, 0x00}}},  // does not take EOT
  };
  for (const Case& k : cases) {
    // Each expected payload starts as Make('C', chip) and only the listed bytes are overwritten.
    // So every byte not listed must equal what Make leaves there.
    Payload expected = Make('C', k.chip);
    for (const auto& [at, value] : k.bytes) expected[static_cast<std::size_t>(at)] = value;
    EXPECT_EQ(bench.Exchange(Frame(Make('Q', k.chip))), Cat({Frame(expected), kAck})) << "chip " << k.chip;
  }
}

// Block contents whose 'B' reply has 0x1B in its data and in its checksum.
Bytes BlockWithEscapedChecksum(int chip, int block) {
  // All 64 data bytes are 0x1B, and bytes 10 and 11 are stepped through every value until the
  // reply's checksum has 0x1B in its high or low byte. If no value works, a failure is recorded
  // and the last data is returned.
  Bytes data(64, 0x1B);
  for (int v = 0; v < 65536; ++v) {
    data[10] = static_cast<std::uint8_t>(v >> 8);
    data[11] = static_cast<std::uint8_t>(v & 0xFF);
    const Payload reply = Make('B', chip, block, data);
    const std::uint16_t crc = RefCrc(reply.data(), reply.size());
    if ((crc >> 8) == 0x1B || (crc & 0xFF) == 0x1B) return data;
  }
  ADD_FAILURE() << "no such block";
  return data;
}

std::string HexOf(const Bytes& b) {
  // This gives upper-case hex, two digits per byte and no separators, the form the dump's flash
  // entries are compared against.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

TEST(SimSession, ReadReplyDoublesEveryEscapeByteChecksumIncluded) {
  const Bytes data = BlockWithEscapedChecksum(0, 7);
  Config c = ParseOrFail(kSmallConfig);
  FlashFill fill;
  // The found block becomes a one-block hex fill at chip 0 block 7, so the read returns exactly
  // those bytes.
  fill.Kind = FlashFill::Kind::kHex;
  fill.Start = 7;
  fill.Count = 1;
  fill.Bytes = data;
  c.Chips[0].Flash.push_back(fill);
  Bench bench(c);
  bench.Wake();
  const Payload reply = Make('B', 0, 7, data);
  const Bytes got = bench.Exchange(Frame(Make('R', 0, 7)));
  EXPECT_EQ(got, Cat({Frame(reply), kAck}));
  const std::uint16_t crc = RefCrc(reply.data(), reply.size());
  // The framed reply is 72 bytes before escaping, and each 0x1B goes out twice. The 62 escape
  // bytes left in the data (64 minus bytes 10 and 11) and any in the checksum add one byte each,
  // and the ACK adds 2.
  const std::size_t escapes = 62 + ((crc >> 8) == 0x1B) + ((crc & 0xFF) == 0x1B);
  EXPECT_EQ(got.size(), 72 + escapes + 2);
}

TEST(SimSession, AMasterThatKeepsItsSessionRestartsAndAnswersWithoutAWakeUp) {
  Config c = ParseOrFail(kSmallConfig);
  c.MasterEot = MasterEot::kSessionStays;
  Bench bench(c);
  bench.Wake();
  // The ACK comes within 1 ms. The master is then deaf through the 100 ms restart and returns to
  // the session without a wake-up.
  EXPECT_EQ(bench.Exchange(Frame(Make(0x04, 0)), 1), kAck);
  EXPECT_EQ(bench.instrument().state(), Instrument::State::kRestarting);
  EXPECT_EQ(bench.Exchange(Frame(Make('Q', 0)), 50), Bytes{}) << "deaf while it restarts";
  bench.RunMs(100);
  EXPECT_EQ(bench.instrument().state(), Instrument::State::kSession);
  EXPECT_NE(bench.Exchange(Frame(Make('Q', 0))), Bytes{}) << "answers in the same session";
  EXPECT_FALSE(bench.instrument().Streaming()) << "no idle stream";
}

TEST(SimSession, WriteReadAndEndOfSessionInOrderAndInTheDump) {
  Bench bench(ParseOrFail(kSmallConfig));
  bench.Wake();
  Bytes data(64);
  // Values i × 5 + 0x1B make byte 0 an escape byte, so both the write and the read go through
  // escaping.
  for (int i = 0; i < 64; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 5 + 0x1B);
  EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 200, data))), kAck);
  EXPECT_EQ(bench.Exchange(Frame(Make('R', 0, 200))), Cat({Frame(Make('B', 0, 200, data)), kAck}));
  // EOT to a slave chip is acknowledged and leaves the session open. Only EOT to chip 0, the
  // master, starts the restart.
  EXPECT_EQ(bench.Exchange(Frame(Make(0x04, 1))), kAck) << "EOT to a slave";
  EXPECT_EQ(bench.instrument().state(), Instrument::State::kSession);
  EXPECT_EQ(bench.Exchange(Frame(Make(0x04, 0)), 1), kAck) << "EOT to the master";
  EXPECT_EQ(bench.instrument().state(), Instrument::State::kRestarting);

  // Restarting for 100 ms: deaf and mute; then the idle stream resumes.
  const std::int64_t eot_at = bench.host.NowUs() - 1000;
  std::size_t mark = bench.Mark();
  // Stars sent during the restart are neither answered nor logged, as the six-entry log below
  // shows.
  bench.Send({'*', '*'});
  bench.RunMs(50);
  EXPECT_EQ(bench.Since(mark), Bytes{});
  bench.RunMs(100);
  const Bytes resumed = bench.Since(mark);
  const std::string line(resumed.begin(), resumed.end());
  ASSERT_GT(line.size(), 2u);
  EXPECT_EQ(line.rfind("LAGUNOR IDLE ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  ASSERT_GT(bench.rx.size(), mark);
  EXPECT_EQ(bench.rx[mark].t_us, eot_at + 100000);
  bench.Wake();  // a new session

  // The dump keys each chip's blocks by decimal block number as strings and holds them in HexOf's
  // form. Erased blocks are absent, but the datamap block 250 is present.
  const nlohmann::json dump = bench.link().Dump();
  EXPECT_EQ(dump["flash"][0]["200"], HexOf(data));
  EXPECT_TRUE(dump["flash"][0].contains("250")) << "the datamap";
  EXPECT_FALSE(dump["flash"][0].contains("199")) << "erased blocks are left out";
  const auto& log = dump["log"];
  // The log holds one entry per recognised command: both wake-ups, the write, the read and the two
  // EOTs. An EOT entry has a chip but no block.
  ASSERT_EQ(log.size(), 6u);
  const char* cmds[] = {"WAKE", "W", "R", "EOT", "EOT", "WAKE"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(log[i]["cmd"], cmds[i]) << i;
  EXPECT_EQ(log[1]["chip"], 0);
  EXPECT_EQ(log[1]["block"], 200);
  EXPECT_EQ(log[3]["chip"], 1);
  EXPECT_FALSE(log[3].contains("block"));
  EXPECT_EQ(log[1]["answer"], "ACK");
  EXPECT_LT(log[1]["t_ms"].get<double>(), log[2]["t_ms"].get<double>());
  EXPECT_EQ(dump["config"]["chips"].size(), 4u);
  EXPECT_EQ(dump["state"], "session");
}

TEST(SimSession, RefusedPacketsGetNak) {
  struct Case {
    const char* what;
    Bytes framed;
    const char* logged;
  };
  Payload zeros{};
  // The chip limit follows from the 4-chip config (0..3), and the block limit from chip 0's 256
  // blocks. Chip 3 does not take EOT, as the query test shows. Each case runs on a fresh bench,
  // and a NAK must leave the session open.
  const Case cases[] = {
      {"bad checksum", Frame(Make('Q', 0), 1), "BADCRC"},
      {"all-zero packet", Frame(zeros), "BADCRC"},
      {"chip out of range", Frame(Make('Q', 4)), "Q"},
      {"block out of range", Frame(Make('R', 0, 256)), "R"},
      {"write out of range", Frame(Make('W', 3, 300)), "W"},
      {"unknown command", Frame(Make('X', 0)), "OTHER"},
      {"EOT to a chip without EOT", Frame(Make(0x04, 3)), "EOT"},
  };
  for (const Case& k : cases) {
    Bench bench(ParseOrFail(kSmallConfig));
    bench.Wake();
    EXPECT_EQ(bench.Exchange(k.framed), kNak) << k.what;
    ASSERT_FALSE(bench.instrument().Log().empty());
    EXPECT_EQ(bench.instrument().Log().back().Cmd, k.logged) << k.what;
    EXPECT_EQ(bench.instrument().Log().back().Answer, "NAK") << k.what;
    EXPECT_EQ(bench.instrument().state(), Instrument::State::kSession) << k.what;
  }
}

TEST(SimSession, AbsentChipIsReportedWithSnakAndNothingElse) {
  Bench bench(ParseOrFail(kSmallConfig));
  bench.Wake();
  // An absent chip answers with BEL and a framed 'E' report: bytes 2 to 5 spell SNAK and byte 6
  // holds the chip. Neither ACK nor NAK follows.
  Payload report = Make('E', 0);
  report[2] = 'S';
  report[3] = 'N';
  report[4] = 'A';
  report[5] = 'K';
  report[6] = 2;
  EXPECT_EQ(bench.Exchange(Frame(Make('Q', 2)), 2000), Cat({kBel, Frame(report)}));
  EXPECT_EQ(bench.Exchange(Frame(Make('R', 2, 0)), 2000), Cat({kBel, Frame(report)}));
}

TEST(SimSession, CancelDropsAPartialPacket) {
  Bench bench(ParseOrFail(kSmallConfig));
  bench.Wake();
  const Bytes write = Frame(Make('W', 0, 9, Bytes(64, 0x11)));
  // Only the first 30 bytes of the write frame are sent, and they draw no answer. The cancel
  // sequence draws none either and drops the partial packet.
  EXPECT_EQ(bench.Exchange(Bytes(write.begin(), write.begin() + 30)), Bytes{});
  EXPECT_EQ(bench.Exchange(kCanSeq), Bytes{});
  EXPECT_EQ(bench.Exchange(Frame(Make('R', 0, 9))),
            Cat({Frame(Make('B', 0, 9, [&] {
                   const Block b = bench.instrument().Flash(0).Read(9);
                   return Bytes(b.begin(), b.end());
                 }())),
                 kAck}));
  EXPECT_NE(bench.instrument().Flash(0).Read(9)[0], 0x11) << "the cancelled write was not carried out";
  ASSERT_GE(bench.instrument().Log().size(), 3u);
  // Log()[0] is the wake-up, so the cancel is the next entry and nothing was logged for the
  // partial write.
  EXPECT_EQ(bench.instrument().Log()[1].Cmd, "CAN");
}

TEST(SimFlash, FirstWriteIntoAnEraseUnitErasesTheWholeUnit) {
  Bench bench(ParseOrFail(kSmallConfig));
  bench.Wake();
  // Chip 1's units are 4 × 2^8 bytes, then 2 × 2^10 bytes. With 64-byte blocks that makes four
  // 4-block units over blocks 0..15 and two 16-block units over 16..47.
  const ChipFlash& units = bench.instrument().Flash(1);  // 4-block units from block 0
  const ChipFlash& plain = bench.instrument().Flash(0);  // no units
  auto write = [&](int chip, int block, std::uint8_t v) {
    EXPECT_EQ(bench.Exchange(Frame(Make('W', chip, block, Bytes(64, v)))), kAck);
  };
  const Block c3 = units.Read(4);
  ASSERT_EQ(c3[0], 0xC3);
  const Block before4 = plain.Read(4);

  // Writing block 5 erases its unit, blocks 4..7, to 0xFF before storing. Blocks 3 and 8, in
  // neighbouring units, keep the 0xC3 pattern.
  write(1, 5, 0x55);
  EXPECT_EQ(units.Read(5)[0], 0x55);
  for (int b : {4, 6, 7}) EXPECT_EQ(units.Read(static_cast<std::uint32_t>(b))[0], 0xFF) << "block " << b;
  for (int b : {3, 8}) EXPECT_EQ(units.Read(static_cast<std::uint32_t>(b)), c3) << "other units keep block " << b;

  write(1, 6, 0x66);  // same unit, same session: no second erase
  EXPECT_EQ(units.Read(5)[0], 0x55);

  // Block 20 lies in the unit 16..31, so blocks 16 through 31 are erased. Block 32 starts the next
  // unit and is untouched.
  write(1, 20, 0x20);  // a 16-block unit
  EXPECT_EQ(units.Read(16)[0], 0xFF);
  EXPECT_EQ(units.Read(31)[0], 0xFF);
  EXPECT_EQ(units.Read(32), c3);

  // After chip 1 restarts, the next write into unit 4..7 erases it again and wipes block 5.
  EXPECT_EQ(bench.Exchange(Frame(Make(0x04, 1))), kAck);  // the chip restarts
  write(1, 7, 0x77);
  EXPECT_EQ(units.Read(5)[0], 0xFF) << "a new session erases the unit again";
  EXPECT_EQ(units.Read(7)[0], 0x77);

  write(0, 5, 0x05);  // without erase units only the block changes
  EXPECT_EQ(plain.Read(4), before4);
  EXPECT_EQ(plain.Read(5)[0], 0x05);
}

TEST(SimLine, ExchangesTakeTheirLineTimeExactly) {
  struct Case {
    int baud;
    double program_ms;
    std::uint8_t fill;  // 0x1B: every data byte doubles
    char cmd;
  };
  const Case cases[] = {
      {10000, 7, 0x00, 'W'},     // 1 ms a byte
      {100000, 2.5, 0x1B, 'W'},  // 100 us a byte, 64 escapes
      {100000, 0, 0x42, 'W'},
      {0, 3, 0x1B, 'W'},         // no line time at all
      {10000, 50, 0x1B, 'R'},    // no programming for a read; the reply is paced
  };
  for (const Case& k : cases) {
    Config c = ParseOrFail(kSmallConfig);
    c.Baud = k.baud;
    c.BlockProgramUs = static_cast<std::int64_t>(k.program_ms * 1000);
    FlashFill fill;
    fill.Kind = FlashFill::Kind::kPattern;
    fill.Start = 100;
    fill.Count = 1;
    fill.Bytes = {k.fill};
    c.Chips[0].Flash.push_back(fill);
    Bench bench(c);
    bench.Wake();
    const Payload request = Make(static_cast<std::uint8_t>(k.cmd), 0, 100, Bytes(64, k.fill));
    const Bytes framed = Frame(request);
    // A byte takes 10 bits on the line, so 10,000,000 / baud microseconds. That is 1000 at 10000
    // baud and 100 at 100000; baud 0 costs nothing.
    const std::int64_t us_per_byte = k.baud == 0 ? 0 : 10000000 / k.baud;
    // The expected time runs from the start of sending to the arrival of the ACK. It adds the
    // framed request and the two ACK bytes. A write adds the program time, and a read adds the
    // framed 'B' reply instead.
    std::int64_t expected = static_cast<std::int64_t>(framed.size() + 2) * us_per_byte;
    if (k.cmd == 'W') expected += c.BlockProgramUs;
    if (k.cmd == 'R') expected += static_cast<std::int64_t>(Frame(Make('B', 0, 100, Bytes(64, k.fill))).size()) * us_per_byte;
    const std::size_t mark = bench.Mark();
    const std::int64_t t0 = bench.host.NowUs();
    bench.Send(framed);
    bench.RunMs(1000);
    ASSERT_GT(bench.rx.size(), mark);
    // The last chunk must be the ACK alone, and its arrival is compared with the sum to the
    // microsecond.
    EXPECT_EQ(bench.rx.back().t_us - t0, expected) << k.baud << " baud, " << k.cmd;
    EXPECT_EQ(Bytes(bench.rx.back().bytes), kAck);
  }
}

TEST(SimConfig, SampleInstrumentReadsBackThroughTheWire) {
  Bench bench(SampleConfig());
  bench.Wake();
  struct Entry {
    int id, version, start, length, crc;
  };
  std::vector<std::vector<Entry>> maps;
  for (int chip = 0; chip < 2; ++chip) {
    const Bytes c = bench.Exchange(Frame(Make('Q', chip)));
    ASSERT_GE(c.size(), 74u);
    EXPECT_EQ(c[2], 2) << "two chips";
    // Bytes 8–9 and 10–11 of the 'C' reply, read big-endian, give the datamap's first block and
    // its block count.
    const int start = c[8] << 8 | c[9];
    const int blocks = c[10] << 8 | c[11];
    Bytes image;
    for (int b = 0; b < blocks; ++b) {
      Bytes r = bench.Exchange(Frame(Make('R', chip, start + b)));
      ASSERT_GE(r.size(), 72u);
      // Undo the escaping to get at the data.
      Bytes raw;
      // To undo the escaping, every 0x1B is followed by its double, which is skipped, and the last
      // two bytes, the ACK, are left out. Bytes 6 to 69 of what remains are the 64 data bytes.
      for (std::size_t i = 0; i < r.size() - 2; ++i) {
        raw.push_back(r[i]);
        if (r[i] == 0x1B) ++i;
      }
      image.insert(image.end(), raw.begin() + 6, raw.begin() + 70);
    }
    // The datamap image starts with a big-endian entry count, then ten bytes per entry: id,
    // version, start block, length in blocks and CRC.
    auto be = [&](std::size_t at) { return image[at] << 8 | image[at + 1]; };
    std::vector<Entry> entries;
    for (int k = 0; k < be(0); ++k) {
      const std::size_t at = 2 + 10 * static_cast<std::size_t>(k);
      entries.push_back(Entry{be(at), be(at + 2), be(at + 4), be(at + 6), be(at + 8)});
    }
    EXPECT_EQ(image[2 + 10 * entries.size()], 0xFF) << "the rest of the datamap is erased";
    // Every section's CRC matches its blocks as read over the wire (the
    // identity entries carry values, not blocks).
    const std::set<int> identity{12, 13, 14, 15, 17, 34, 35};
    for (const Entry& e : entries) {
      if (identity.count(e.id) != 0) continue;
      // The CRC starts at 0 and is carried from block to block through RefCrc's third argument, so
      // it covers the section's blocks in order.
      std::uint16_t crc = 0;
      for (int b = e.start; b < e.start + e.length; ++b) {
        const Bytes r = bench.Exchange(Frame(Make('R', chip, b)));
        Bytes raw;
        for (std::size_t i = 0; i < r.size() - 2; ++i) {
          raw.push_back(r[i]);
          if (r[i] == 0x1B) ++i;
        }
        crc = RefCrc(raw.data() + 6, 64, crc);
      }
      EXPECT_EQ(crc, e.crc) << "chip " << chip << " section " << e.id;
    }
    maps.push_back(entries);
  }
  auto find = [&](int chip, int id) {
    for (const Entry& e : maps[static_cast<std::size_t>(chip)])
      if (e.id == id) return e;
    ADD_FAILURE() << "no section " << id << " on chip " << chip;
    return Entry{};
  };
  const Entry serial = find(0, 17);
  // Entry 17 puts the product in version / 16 and the serial number in the low four bits of
  // version above the 16-bit start: here product 16 and serial 12345.
  EXPECT_EQ(serial.version / 16, 16) << "product 16";
  EXPECT_EQ((serial.version % 16) * 65536 + serial.start, 12345);
  const Entry code = find(0, 12);
  // Version entries spread three parts over version, start and length, so 1.02.03 checks as 10203
  // and 2.01.00 as 20100.
  EXPECT_EQ(code.version * 10000 + code.start * 100 + code.length, 10203);
  const Entry vexa = find(1, 34);
  EXPECT_EQ(vexa.version * 10000 + vexa.start * 100 + vexa.length, 20100);
  // Each listed section must cover at least one block on its chip.
  for (int id : {1, 19, 5, 9}) EXPECT_GT(find(0, id).length, 0);
  for (int id : {11, 23, 16, 18}) EXPECT_GT(find(1, id).length, 0);
}

}  // namespace
}  // namespace lagunor::sim::testing
