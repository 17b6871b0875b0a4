/*
 * Wraps a virtual serial port in TracePort, which writes a text trace of opens and traffic to a
 * stream while passing the bytes through. The tests check that idle text is shown but never cut
 * into packets, that packets are decoded in both directions with their checksum verdict, and that
 * control codes are named. They also check that a failed open records its errno and message, and
 * that the static DecodePacket describes chip and error replies.
 */
#include "link/trace_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "support/scripted_device.h"

namespace lagunor {
namespace {

namespace scripted = testing::scripted;

TEST(TracePort, NamesControlsAndDecodesPacketsBothWays) {
  VirtualHost host;
  VirtualSerialPort inner(host);
  inner.AddPort(1);
  std::ostringstream trace;
  TracePort port(inner, host, trace);
  ASSERT_TRUE(port.SetPortOpen(true));

  // Idle text before any request is shown, never cut into packets.
  inner.Deliver(1, testing::Bytes(80, 'x'));
  host.ProcessPendingEvents();
  (void)port.Input();
  EXPECT_EQ(trace.str().find("RX packet"), std::string::npos);

  // A write request with a 0x1B in its data: escaped on the wire, one packet in the trace.
  testing::Payload w{};
  w[0] = 'W';
  w[1] = 1;
  w[2] = 0;
  w[3] = 18;
  w[10] = 0x1B;
  const testing::Bytes wire = scripted::Packet(w);
  // The 72 frame bytes plus at least one escape for the 0x1B in the data; the checksum may add
  // more.
  ASSERT_GE(wire.size(), 73u);
  ASSERT_TRUE(port.Output(wire.data(), wire.size()));
  EXPECT_NE(trace.str().find("TX packet W chip 1 block 18 (checksum ok)"), std::string::npos) << trace.str();
  EXPECT_EQ(inner.WrittenBytes(1), wire) << "the trace changes nothing that passes";

  // The reply: a 'B' with a broken checksum, then ACK, then NAK.
  std::array<std::uint8_t, 64> data{};
  testing::Payload b = scripted::BlockPayload(1, 18, data);
  inner.Deliver(1, scripted::Cat({scripted::PacketWithCrc(b, 0x1234), scripted::Ack(), scripted::Nak()}));
  host.ProcessPendingEvents();
  const auto got = port.Input();
  // The 72 frame bytes, none of them escaped here, plus ESC ACK and ESC NAK.
  EXPECT_EQ(got.size(), 72u + 4u);
  const std::string t = trace.str();
  EXPECT_NE(t.find("RX packet B chip 1 block 18 (checksum BAD)"), std::string::npos) << t;
  EXPECT_NE(t.find("1B <ACK> 1B <NAK>"), std::string::npos) << t;
}

TEST(TracePort, AFailedOpenSaysWhy) {
  VirtualHost host;
  VirtualSerialPort inner(host);
  inner.AddPort(1);
  inner.SetOpenError(1, EACCES);
  std::ostringstream trace;
  TracePort port(inner, host, trace);
  EXPECT_FALSE(port.SetPortOpen(true));
  EXPECT_EQ(port.LastOpenError(), EACCES);
  // Port 2 was never added: selecting it succeeds, opening it fails, and its trace line carries no
  // name in parentheses.
  ASSERT_TRUE(port.SetCommPort(2));
  EXPECT_FALSE(port.SetPortOpen(true));
  const std::string t = trace.str();
  EXPECT_NE(t.find(" -- open port 1 (virtual:1) FAILED: Permission denied\n"), std::string::npos) << t;
  EXPECT_NE(t.find(" -- open port 2 FAILED: No such file or directory\n"), std::string::npos) << t;
}

TEST(TracePort, DecodesEveryReplyKind) {
  struct Case {
    testing::Payload payload;
    const char* text;
  };
  const Case cases[] = {
      {scripted::ChipPayload({.chip = 0, .chip_count = 2, .flags = 1, .datamap_start = 248, .datamap_blocks = 2}),
       "C chip 0 chips 2 datamap 248+2 flags 01 (checksum ok)"},
      {scripted::ErrorPayload(0, "SNAK", 4), "E chip 0 SNAK about chip 4 (checksum ok)"},
  };
  for (const auto& c : cases) {
    // DecodePacket takes the unescaped frame built with a correct checksum and returns the
    // description without the direction prefix the trace adds.
    const auto frame = scripted::Frame(c.payload, scripted::Checksum(c.payload));
    EXPECT_EQ(TracePort::DecodePacket(frame.data()), c.text);
  }
}

}  // namespace
}  // namespace lagunor
