// Port access, the millisecond clock, the cooperative wait and the receive pump.
#include "link/serial_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"
#include "support/scripted_device.h"

namespace lagunor::testing {
namespace {

constexpr std::int64_t k2e32 = std::int64_t{1} << 32;

struct Program {
  explicit Program(std::int64_t start_ms = 0) : host(start_ms * 1000) { core.Link.Serial.AttachPump(); }
  VirtualHost host;
  VirtualSerialPort port{host};
  RecordingDialogs ui;
  Core core{host, port, ui};
};

TEST(OpenPort, OpensSwitchesAndKeepsAnOpenSelectedPort) {
  Program p;
  p.port.AddPort(1);
  p.port.AddPort(2);
  p.port.AddPort(3);
  p.port.SetBusy(3, true);

  EXPECT_TRUE(p.core.Link.Serial.OpenPort(1));
  EXPECT_TRUE(p.core.Link.Serial.OpenPort(1));  // already open: not closed and reopened
  EXPECT_EQ(p.port.OpenCount(1), 1);
  EXPECT_EQ(p.port.CloseCount(1), 0);

  EXPECT_TRUE(p.core.Link.Serial.OpenPort(2));
  EXPECT_EQ(p.port.CloseCount(1), 1);
  EXPECT_EQ(p.port.CommPort(), 2);
  EXPECT_TRUE(p.port.PortOpen());

  EXPECT_FALSE(p.core.Link.Serial.OpenPort(9));  // no such port
  EXPECT_EQ(p.port.CommPort(), 9);          // left selected, closed
  EXPECT_FALSE(p.port.PortOpen());
  EXPECT_FALSE(p.core.Link.Serial.OpenPort(3));  // held by another program
  EXPECT_TRUE(p.core.Link.Serial.OpenPort(2));
}

// Records the program's writes and its sink deliveries in one order.
class OrderDevice : public VirtualDevice {
 public:
  explicit OrderDevice(std::vector<std::string>& log) : log_(log) {}
  void OnHostBytes(const std::uint8_t* data, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) log_.push_back("tx " + std::to_string(data[i]));
  }

 private:
  std::vector<std::string>& log_;
};

TEST(SendByte, YieldsBeforeWritingAndDropsBytesOnAClosedPort) {
  Program p;
  std::vector<std::string> log;
  OrderDevice dev(log);
  p.port.AddPort(1, &dev);
  p.core.Link.Serial.DiscoverySink = [&](const std::uint8_t* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) log.push_back("rx " + std::to_string(d[i]));
  };
  p.core.Link.Serial.SendByte(1);  // closed: dropped
  ASSERT_TRUE(p.core.Link.Serial.OpenPort(1));
  p.port.Deliver(1, Bytes{7});
  p.core.Link.Serial.SendByte(2);  // the waiting byte is handled first
  const std::uint8_t two[] = {3, 4};
  p.core.Link.Serial.SendBytes(two, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"rx 7", "tx 2", "tx 3", "tx 4"}));
  EXPECT_EQ(p.port.Writes().size(), 2u);  // SendBytes is one write
}

TEST(MillisecondClock, StartsNearMinusTwoBillionAndCountsAcrossBothWraps) {
  // The host's 32-bit tick count wraps 5 ms after the first reading.
  Program p(k2e32 - 5);
  EXPECT_EQ(p.core.Link.Serial.MillisecondClock(), -2'000'000'000);
  struct Step {
    std::int64_t after_ms;  // since the first reading
    std::int32_t clock;
  };
  const Step steps[] = {
      {4, -1'999'999'996},
      {5, -1'999'999'995},  // tick count is 0 here
      {6, -1'999'999'994},
      {4'147'483'647, INT32_MAX},
      {4'147'483'648, INT32_MIN},  // the clock's own wrap, about 48 days on
      {4'147'483'649, INT32_MIN + 1},
  };
  for (const auto& s : steps) {
    p.host.RunUntilMs(k2e32 - 5 + s.after_ms);
    EXPECT_EQ(p.core.Link.Serial.MillisecondClock(), s.clock) << "after " << s.after_ms << " ms";
  }
}

TEST(WaitMs, EndsOnTimeAcrossTheTickWrapAndTheClockWrap) {
  Program p(k2e32 - 40);
  (void)p.core.Link.Serial.MillisecondClock();  // starts the clock
  p.core.Link.Serial.WaitMs(100);               // the tick count wraps 40 ms in
  EXPECT_EQ(p.host.NowMs(), k2e32 + 60);

  // 30 ms before the clock itself wraps from 2^31 - 1 to -2^31.
  const std::int64_t clock_wrap = k2e32 - 40 + 4'147'483'648;
  p.host.RunUntilMs(clock_wrap - 30);
  p.core.Link.Serial.WaitMs(100);
  EXPECT_EQ(p.host.NowMs(), clock_wrap + 70);
}

TEST(WaitMs, RunsEventsWhileWaitingAndReturnsAtOnceForZeroOrLess) {
  Program p;
  std::vector<std::int64_t> fired;
  p.host.StartTimer(30, [&] { fired.push_back(p.host.NowMs()); });
  p.host.StartTimer(0, [&] { fired.push_back(p.host.NowMs()); });
  p.core.Link.Serial.WaitMs(0);
  p.core.Link.Serial.WaitMs(-5);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(p.host.NowMs(), 0);
  p.core.Link.Serial.WaitMs(50);
  EXPECT_EQ(fired, (std::vector<std::int64_t>{0, 30}));
  EXPECT_EQ(p.host.NowMs(), 50);
}

// Where received bytes go: to the receiver only while Connected or
// SessionActive, otherwise to port discovery. An ESC NAK that reaches the
// receiver is counted as a NAK.
TEST(ReceivePump, SessionBytesGoToTheReceiverOthersToDiscovery) {
  struct Case {
    bool connected, session, to_receiver;
  };
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto& c : cases) {
    Program p;
    p.port.AddPort(1);
    ASSERT_TRUE(p.core.Link.Serial.OpenPort(1));
    Bytes sunk;
    p.core.Link.Serial.DiscoverySink = [&](const std::uint8_t* d, std::size_t n) { sunk.insert(sunk.end(), d, d + n); };
    p.core.Link.State.Connected = c.connected;
    p.core.Link.State.SessionActive = c.session;
    p.port.Deliver(1, Bytes{0x1B, 0x15});
    p.host.RunUntilMs(1);
    SCOPED_TRACE(::testing::Message() << "connected " << c.connected << " session " << c.session);
    EXPECT_EQ(p.core.Link.Trouble().Naks, c.to_receiver ? 1 : 0);
    EXPECT_EQ(sunk, c.to_receiver ? Bytes{} : (Bytes{0x1B, 0x15}));
  }
}

TEST(ReceivePump, BytesOfOneEventReachTheReceiverInArrivalOrder) {
  Program p;
  p.port.AddPort(1);
  ASSERT_TRUE(p.core.Link.Serial.OpenPort(1));
  p.core.Link.State.SessionActive = true;
  p.port.Deliver(1, Bytes{0x1B, 0x07, 'x'});  // BEL starts a packet, 'x' is its first byte
  p.host.RunUntilMs(1);
  EXPECT_TRUE(p.core.Link.State.CollectingPacket);
  EXPECT_EQ(p.core.Link.State.RxIndex, 1);
  EXPECT_EQ(p.core.Link.State.RxPacket[0], 'x');
}

TEST(ReceivePump, BytesBeforeTheSessionNeverReachTheReceiver) {
  Program p;
  p.port.AddPort(1);
  ASSERT_TRUE(p.core.Link.Serial.OpenPort(1));
  // No discovery sink either: the bytes are simply not the receiver's.
  p.port.Deliver(1, Bytes{0x1B, 0x07, 'x', 0x1B, 0x15});
  p.host.RunUntilMs(5);
  p.core.Link.State.SessionActive = true;
  p.host.RunUntilMs(10);
  EXPECT_FALSE(p.core.Link.State.CollectingPacket);
  EXPECT_EQ(p.core.Link.Trouble().Naks, 0);
  EXPECT_EQ(p.core.Link.State.RxIndex, 0);
  EXPECT_EQ(p.port.InBufferCount(), 0u);
}

}  // namespace
}  // namespace lagunor::testing
