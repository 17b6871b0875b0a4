#pragma once
// Shared pieces of the instrument tests: datamap images, a program core on
// the virtual host, and a scripted instrument that answers by rule.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"
#include "support/scripted_device.h"

namespace lagunor::testing {

// One datamap row: section ID, version, start block, length, CRC.
struct Row {
  std::uint16_t id = 0, version = 0, start = 0, length = 0, crc = 0;
};

// A datamap image as a chip stores it: the count, then five 16-bit fields
// per row, all high byte first.
inline Bytes DatamapBytes(const std::vector<Row>& rows) {
  Bytes out;
  auto put = [&out](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  };
  put(static_cast<std::uint32_t>(rows.size()));
  for (const Row& r : rows) {
    put(r.id);
    put(r.version);
    put(r.start);
    put(r.length);
    put(r.crc);
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string s;
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  return s;
}

// Every message box with the given caption, texts only.
inline std::vector<std::string> Texts(const RecordingDialogs& ui, const std::string& caption) {
  std::vector<std::string> out;
  for (const auto& m : ui.messages)
    if (m.caption == caption) out.push_back(m.text);
  return out;
}

// A program core on the virtual host, configured for product 16 named
// "Lagunor", whose fifth chip may be absent. `Port` may be a VirtualSerialPort
// that records more.
template <class Port = VirtualSerialPort>
struct BasicWorld {
  BasicWorld() {
    core.Link.Serial.AttachPump();
    core.App.ProductName = "Lagunor";
    core.App.ProductID = 16;
    core.App.ChipMayBeAbsent[4] = true;
  }

  VirtualHost host;
  Port port{host};
  RecordingDialogs ui;
  Core core{host, port, ui};
};
using World = BasicWorld<>;

// A scripted instrument on one port: it answers the wake-up, 'Q', 'R' and
// EOT by rule, from a list of chips, and can be told to stay silent.
class FakeInstrument {
 public:
  struct Chip {
    scripted::ChipInfo info;
    Bytes datamap;  // the bytes of its datamap blocks (erased beyond)
    bool answers_query = true;
    bool answers_reads = true;
    bool answers_eot = true;
  };

  FakeInstrument(VirtualHost& host, VirtualSerialPort& port, int number) : dev(host, port, number) {
    dev.responder = [this](const ScriptedDevice::Heard& h) { return Answer(h); };
  }

  // Chip descriptions say how many chips there are.
  void AddChip(Chip chip) {
    chips.push_back(std::move(chip));
    for (auto& c : chips) c.info.chip_count = static_cast<std::uint8_t>(chips.size());
    chips.back().info.chip = static_cast<std::uint8_t>(chips.size() - 1);
  }

  // The requests the program sent, by command byte.
  std::vector<ScriptedDevice::Heard> Requests(std::uint8_t command) const {
    std::vector<ScriptedDevice::Heard> out;
    for (const auto& p : dev.Packets())
      if (p.Command() == command) out.push_back(p);
    return out;
  }

  ScriptedDevice dev;
  std::vector<Chip> chips;
  bool answers_wake = true;

 private:
  // The wake-up is answered after the program's flush, as the instrument does.
  static constexpr std::int64_t kWakeAnswerMs = 60;

  ScriptedDevice::Answer Reply(Bytes bytes, std::int64_t delay_ms = ScriptedDevice::kDefaultDelayMs) {
    return {{delay_ms, std::move(bytes)}};
  }

  ScriptedDevice::Answer Answer(const ScriptedDevice::Heard& h) {
    using Kind = ScriptedDevice::Heard::Kind;
    if (h.kind == Kind::WakeUp) return answers_wake ? Reply(scripted::Ack(), kWakeAnswerMs) : ScriptedDevice::Answer{};
    const auto c = static_cast<std::size_t>(h.Chip());
    const bool known = c < chips.size();
    switch (h.Command()) {
      case 'Q':
        if (!known || !chips[c].answers_query) return {};
        return Reply(scripted::Cat(scripted::ChipReply(chips[c].info), scripted::Ack()));
      case 'R': {
        if (!known || !chips[c].answers_reads) return {};
        const long offset = (static_cast<long>(h.Block()) - chips[c].info.datamap_start) * 64;
        Bytes data(64, 0xFF);
        const Bytes& image = chips[c].datamap;
        for (long i = 0; i < 64; ++i) {
          const long at = offset + i;
          if (at >= 0 && at < static_cast<long>(image.size())) data[static_cast<std::size_t>(i)] = image[static_cast<std::size_t>(at)];
        }
        return Reply(scripted::Cat(scripted::BlockReply(static_cast<std::uint8_t>(c), static_cast<std::uint16_t>(h.Block()), data),
                                   scripted::Ack()));
      }
      case 0x04:
        if (known && !chips[c].answers_eot) return {};
        return Reply(scripted::Ack());
      default:
        return Reply(scripted::Nak());
    }
  }
};

}  // namespace lagunor::testing
