#pragma once
// A program core on the virtual host with a scripted instrument on port 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"
#include "support/scripted_device.h"

namespace lagunor::testing {

class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(std::int64_t start_us = 0) : host(start_us) {}

  void SetUp() override {
    core.Link.Serial.AttachPump();
    ASSERT_TRUE(core.Link.Serial.OpenPort(1));
    core.Link.State.SessionActive = true;
    core.App.StatusDisplayEnabled = true;
    // The connection's starting picture: one chip, the master, present.
    core.Pic.ChipCount = 1;
    core.Pic.Chips.assign(1, ChipRecord{});
    core.Pic.Chips[0].Present = true;
  }

  // Feeds bytes straight to the receiver, as the receive pump would; what
  // the bytes completed, in order (bytes that completed nothing left out).
  std::vector<Heard> Feed(const Bytes& bytes) {
    std::vector<Heard> out;
    for (std::uint8_t b : bytes) {
      Heard h = core.Link.Receiver.ReceiveByte(b);
      if (h.Kind != Heard::Kind::Nothing) out.push_back(std::move(h));
    }
    return out;
  }
  static std::vector<enum Heard::Kind> Kinds(const std::vector<Heard>& heard) {
    std::vector<enum Heard::Kind> out;
    for (const Heard& h : heard) out.push_back(h.Kind);
    return out;
  }
  // Some byte failed the attempt (the packet would go again).
  static bool Fails(const std::vector<Heard>& heard) {
    return std::any_of(heard.begin(), heard.end(), [](const Heard& h) { return h.FailsAttempt(); });
  }

  // The packet buffer with the given leading bytes (the rest left as it was).
  void SetTx(std::initializer_list<std::uint8_t> head) {
    std::size_t i = 0;
    for (std::uint8_t b : head) core.Link.State.TxPacket[i++] = b;
  }

  // The progress window's status lines for retries 1..n.
  static std::vector<std::string> RetryLines(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("Status: Error! Retrying . . . (" + std::to_string(i) + ")");
    return out;
  }

  VirtualHost host;
  VirtualSerialPort port{host};
  RecordingDialogs ui;
  Core core{host, port, ui};
  ScriptedDevice dev{host, port, 1};
};

}  // namespace lagunor::testing
