// Every injected failure mode, as the program would see it on the line.
#include <gtest/gtest.h>

#include <bitset>

#include "sim_harness.h"

namespace lagunor::sim::testing {
namespace {

// This takes kSmallConfig with the given seed and appends each fault spec in order. A spec that
// fails to parse records a test failure and is left out, so the rest of the test still runs.
Config WithFaults(std::initializer_list<const char*> modes, std::uint64_t seed = 7) {
  Config c = ParseOrFail(kSmallConfig);
  c.Seed = seed;
  for (const char* mode : modes) {
    FaultResult f = ParseFault(mode);
    EXPECT_TRUE(f.Fault.has_value()) << f.Error;
    if (f.Fault) c.Faults.push_back(*f.Fault);
  }
  return c;
}

// This builds an 'E' payload like the instrument's error reports. The first four characters of
// code go to bytes 2 to 5 and the chip number to byte 6, so code must have at least four
// characters.
Payload Report(const char* code, int chip) {
  Payload p = Make('E', 0);
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(code[i]);
  p[6] = static_cast<std::uint8_t>(chip);
  return p;
}

const Bytes kData(64, 0x5A);

// A fault-free bench answers the same query, and its last two bytes, the ACK, are cut off. Tests
// can then compare a faulty answer with the clean reply, with or without kAck.
Bytes Reply(int chip) {  // the 'C' reply a clean instrument gives
  Bench clean(ParseOrFail(kSmallConfig));
  clean.Wake();
  Bytes r = clean.Exchange(Frame(Make('Q', chip)));
  return Bytes(r.begin(), r.end() - 2);
}

TEST(SimFaults, CorruptRxGarblesEveryReceivedByte) {
  // With probability 1 no '*' arrives intact, so the wake-up pair never forms. The instrument
  // stays idle, keeps streaming, and logs nothing because nothing was recognised.
  Bench bench(WithFaults({"corrupt-rx:1"}));
  bench.Send({'*'});
  bench.RunMs(10);
  bench.Send({'*'});
  bench.RunMs(300);
  const std::size_t mark = bench.Mark();
  bench.RunMs(600);
  EXPECT_FALSE(bench.Since(mark).empty()) << "no '*' got through: the idle stream goes on";
  EXPECT_EQ(bench.instrument().state(), Instrument::State::kIdle);
  EXPECT_TRUE(bench.instrument().Log().empty());
}

TEST(SimFaults, CorruptTxFlipsOneBitOfEverySentByte) {
  Config c = WithFaults({"corrupt-tx:1"});
  c.IdleText = "IDLE";
  Bench bench(c);
  bench.RunMs(10);
  ASSERT_EQ(bench.rx.size(), 1u);
  const Bytes clean = Text("IDLE\r\n");
  // Corruption keeps the line's length and flips exactly one bit in each byte. So every XOR with
  // the clean text has a single bit set.
  ASSERT_EQ(bench.rx[0].bytes.size(), clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    EXPECT_EQ(std::bitset<8>(bench.rx[0].bytes[i] ^ clean[i]).count(), 1u) << "byte " << i;
  }
}

TEST(SimFaults, NakRefusesGoodPacketsWithoutCarryingThemOut) {
  Bench bench(WithFaults({"nak:1"}));
  bench.Wake();
  EXPECT_EQ(bench.Exchange(Frame(Make('Q', 0))), kNak);
  // Even a query is refused. The write that follows must leave block 30 as it was, and the log
  // records the injected fault as "nak".
  const Block before = bench.instrument().Flash(0).Read(30);
  EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 30, kData))), kNak);
  EXPECT_EQ(bench.instrument().Flash(0).Read(30), before);
  EXPECT_EQ(bench.instrument().Log().back().Faults, "nak");
}

TEST(SimFaults, SilentNeverAnswers) {
  Bench bench(WithFaults({"silent"}));
  bench.RunMs(300);
  // Idle lines go out every 250 ms, so 300 ms hold the lines sent at 0 and 250 ms. Silent does not
  // stop the stream.
  EXPECT_EQ(bench.rx.size(), 2u) << "the idle stream runs";
  bench.Send({'*'});
  bench.RunMs(10);
  const std::size_t mark = bench.Mark();
  bench.Send({'*'});
  bench.RunMs(2000);
  bench.Send(Frame(Make('Q', 0)));
  bench.RunMs(2000);
  EXPECT_EQ(bench.Since(mark), Bytes{});
  // Silent mutes only the answers. The second '*' (the wake-up) and the query are both logged, yet
  // nothing comes back in four seconds.
  EXPECT_EQ(bench.instrument().Log().size(), 2u) << "it still hears the wake-up and the query";
}

TEST(SimFaults, SilentAfterWritesIsAPulledCable) {
  // With n = 2 the second write is still stored and acknowledged, and the cable is pulled right
  // after its ACK. The third write never reaches flash, and WritesDone stays at 2.
  Bench bench(WithFaults({"silent-after-writes:2"}));
  bench.Wake();
  EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 30, kData))), kAck);
  EXPECT_NE(bench.Exchange(Frame(Make('Q', 1))), Bytes{}) << "other commands work between writes";
  EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 31, kData))), kAck);
  EXPECT_TRUE(bench.instrument().Unplugged());
  EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 32, kData)), 2000), Bytes{});
  EXPECT_EQ(bench.Exchange(Frame(Make('Q', 0)), 2000), Bytes{});
  EXPECT_EQ(bench.Exchange(Frame(Make(0x04, 0)), 5000), Bytes{}) << "not even the idle stream comes back";
  EXPECT_EQ(bench.instrument().Flash(0).Read(31)[0], 0x5A);
  EXPECT_NE(bench.instrument().Flash(0).Read(32)[0], 0x5A);
  EXPECT_EQ(bench.instrument().WritesDone(), 2);

  // n = 0 pulls the cable before anything is sent, so even the idle stream never starts.
  Bench dead(WithFaults({"silent-after-writes:0"}));
  dead.RunMs(2000);
  EXPECT_TRUE(dead.rx.empty()) << "pulled from the start: nothing at all";
}

// One bit of the stored block differs from the packet's data, and the write
// is acknowledged as a good one: what a corrupted packet that passed its
// checksum would leave.
int BitsChanged(const Block& stored, const Bytes& sent) {
  int n = 0;
  // This counts differing bits across the whole block, so sent must hold at least stored.size()
  // bytes.
  for (std::size_t i = 0; i < stored.size(); ++i) n += static_cast<int>(std::bitset<8>(stored[i] ^ sent[i]).count());
  return n;
}

TEST(SimFaults, BadWriteStoresOneBitChangedAndAcknowledgesIt) {
  // bad-write-at:2 strikes only the second write, block 31. Log()[0] is the wake-up, so Log()[2]
  // is that write. Writing block 31 again stores it correctly because the count has passed 2.
  Bench at(WithFaults({"bad-write-at:2"}));
  at.Wake();
  for (int b : {30, 31, 32}) EXPECT_EQ(at.Exchange(Frame(Make('W', 0, b, kData))), kAck) << b;
  EXPECT_EQ(BitsChanged(at.instrument().Flash(0).Read(30), kData), 0);
  EXPECT_EQ(BitsChanged(at.instrument().Flash(0).Read(31), kData), 1) << "the second write";
  EXPECT_EQ(BitsChanged(at.instrument().Flash(0).Read(32), kData), 0);
  EXPECT_EQ(at.instrument().Log()[2].Faults, "bad-write");
  EXPECT_EQ(at.Exchange(Frame(Make('W', 0, 31, kData))), kAck);
  EXPECT_EQ(BitsChanged(at.instrument().Flash(0).Read(31), kData), 0) << "written again, stored right";

  // With probability 1 every write stores exactly one wrong bit and is still acknowledged.
  Bench always(WithFaults({"bad-write:1"}));
  always.Wake();
  for (int b = 40; b < 48; ++b) {
    EXPECT_EQ(always.Exchange(Frame(Make('W', 0, b, kData))), kAck);
    EXPECT_EQ(BitsChanged(always.instrument().Flash(0).Read(static_cast<std::uint32_t>(b)), kData), 1) << b;
  }
}

TEST(SimFaults, StrayControlCodeComesBeforeTheAnswer) {
  Bench bench(WithFaults({"stray-control:1"}));
  bench.Wake();
  const Bytes got = bench.Exchange(Frame(Make('Q', 1)));
  // The answer begins with 0x1B and a second byte outside the five listed codes. It then goes on
  // with the clean 'C' reply and ACK, so the stray pair adds exactly two bytes.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], 0x1B);
  for (std::uint8_t known : {0x06, 0x07, 0x15, 0x18, 0x1B}) EXPECT_NE(got[1], known);
  EXPECT_EQ(Bytes(got.begin() + 2, got.end()), Cat({Reply(1), kAck}));
}

TEST(SimFaults, ErrorReportComesBeforeTheAnswer) {
  Bench bench(WithFaults({"error-report:1"}));
  bench.Wake();
  // The report is BEL plus a framed 'E' payload with code "PCKT" and the addressed chip. It comes
  // ahead of the normal reply and its ACK.
  EXPECT_EQ(bench.Exchange(Frame(Make('Q', 1))), Cat({kBel, Frame(Report("PCKT", 1)), Reply(1), kAck}));
  // For a write it comes once the block is programmed, before the ACK.
  EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 30, kData))), Cat({kBel, Frame(Report("PCKT", 0)), kAck}));
}

TEST(SimFaults, DropAckLosesOnlyTheAcknowledgement) {
  Bench bench(WithFaults({"drop-ack:1"}));
  bench.Wake();
  // The 2000 ms waits give a lost ACK time to show. The query still gets its reply, but the write
  // gets nothing at all.
  EXPECT_EQ(bench.Exchange(Frame(Make('Q', 1)), 2000), Reply(1));
  EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 30, kData)), 2000), Bytes{});
  EXPECT_EQ(bench.instrument().Flash(0).Read(30)[0], 0x5A) << "the write was carried out";
}

TEST(SimFaults, TheSeedDecidesWhereFaultsStrike) {
  // Each run lets the idle stream go for 600 ms, wakes the instrument with two stars, and sends 24
  // queries. It returns every byte received and the NAK count. With p = 0.5, seed 7 must NAK at
  // least one query and fewer than all 24.
  auto run = [](std::uint64_t seed) {
    Bench bench(WithFaults({"nak:0.5", "corrupt-tx:0.2"}, seed));
    bench.RunMs(600);
    bench.Send({'*', '*'});
    bench.RunMs(200);
    int naks = 0;
    for (int i = 0; i < 24; ++i) naks += bench.Exchange(Frame(Make('Q', 0))) == kNak;
    return std::make_pair(bench.Since(0), naks);
  };
  const auto a = run(7);
  EXPECT_EQ(run(7), a);
  EXPECT_NE(run(8).first, a.first);
  EXPECT_GT(a.second, 0);
  EXPECT_LT(a.second, 24);
}


TEST(SimFaults, FaultsChangedMidSessionActFromTheNextByte) {
  auto run = [](std::uint64_t seed) {
    Bench bench(WithFaults({}, seed));
    bench.Wake();
    Bytes seen = bench.Exchange(Frame(Make('Q', 0)));
    EXPECT_EQ(seen, Cat({Reply(0), kAck})) << "clean until the change";

    // SetFaults returns an empty string when it accepts the list and an error text otherwise. Each
    // fault is given as mode, probability and write count.
    EXPECT_EQ(bench.instrument().SetFaults({{FaultMode::kNak, 1, 0}}), "");
    EXPECT_EQ(bench.Exchange(Frame(Make('Q', 0))), kNak);
    EXPECT_EQ(bench.instrument().config().Faults.size(), 1u);

    EXPECT_NE(bench.instrument().SetFaults({{FaultMode::kNak, 2, 0}}), "") << "a probability above 1";
    EXPECT_EQ(bench.Exchange(Frame(Make('Q', 0))), kNak) << "a refused list changes nothing";

    EXPECT_EQ(bench.instrument().SetFaults({{FaultMode::kCorruptTx, 0.3, 0}}), "");
    // The 100 ms wait bounds the garbled answer. It is appended to seen so the determinism check
    // below covers it.
    const Bytes noisy = bench.Exchange(Frame(Make('Q', 1)), 100);
    seen.insert(seen.end(), noisy.begin(), noisy.end());

    EXPECT_EQ(bench.instrument().SetFaults({}), "");
    EXPECT_EQ(bench.Exchange(Frame(Make('Q', 1))), Cat({Reply(1), kAck})) << "clean again";

    // A pulled cable after as many writes as were already done: at once.
    EXPECT_EQ(bench.Exchange(Frame(Make('W', 0, 30, kData))), kAck);
    // The write to block 30 already made one write, so a limit of 1 is met without another.
    EXPECT_EQ(bench.instrument().SetFaults({{FaultMode::kSilentAfterWrites, 0, 1}}), "");
    EXPECT_TRUE(bench.instrument().Unplugged());
    EXPECT_EQ(bench.Exchange(Frame(Make('Q', 0)), 2000), Bytes{});
    return std::make_pair(seen, noisy);
  };
  const auto a = run(7);
  EXPECT_NE(a.second, Cat({Reply(1), kAck})) << "the noisy answer was garbled";
  // Seed 7 must reproduce both the clean bytes and the garbled ones. So the fault draws depend
  // only on the seed and on where the faults were changed.
  EXPECT_EQ(run(7), a) << "the same changes at the same points strike the same bytes";
  EXPECT_NE(run(8).second, a.second);
}

}  // namespace
}  // namespace lagunor::sim::testing
