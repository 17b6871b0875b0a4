#pragma once
// Drives the simulator through the virtual host with raw bytes, the way the
// program's serial port would, and records what comes back and when. The
// packet builder here is the test's own (CRC included), so the simulator's
// wire code is checked against a third spelling of the format.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "sim/config.h"
#include "sim/virtual_link.h"

namespace lagunor::sim::testing {

using Bytes = std::vector<std::uint8_t>;
using Payload = std::array<std::uint8_t, 70>;

inline std::uint16_t RefCrc(const std::uint8_t* p, std::size_t n, std::uint16_t crc = 0) {
  std::uint32_t c = crc;
  for (std::size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      c = c * 2 + ((p[i] >> bit) & 1u);
      if (c >= 65536) c = (c - 65536) ^ 0x1021;
    }
  }
  return static_cast<std::uint16_t>(c);
}

// A command or reply payload: byte 0, byte 1, bytes 2-3 (big-endian), then
// 64 data bytes from byte 6.
inline Payload Make(std::uint8_t first, int second, int word = 0, const Bytes& data = {}) {
  Payload p{};
  p[0] = first;
  p[1] = static_cast<std::uint8_t>(second);
  p[2] = static_cast<std::uint8_t>(word >> 8);
  p[3] = static_cast<std::uint8_t>(word & 0xFF);
  for (std::size_t i = 0; i < data.size() && i < 64; ++i) p[6 + i] = data[i];
  return p;
}

// The 72 bytes with their checksum, 0x1B doubled; `crc_delta` spoils the
// checksum on purpose.
inline Bytes Frame(const Payload& p, int crc_delta = 0) {
  Bytes raw(p.begin(), p.end());
  const auto crc = static_cast<std::uint16_t>(RefCrc(p.data(), p.size()) + crc_delta);
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  raw.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  Bytes out;
  for (std::uint8_t b : raw) {
    out.push_back(b);
    if (b == 0x1B) out.push_back(b);
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const Bytes kAck{0x1B, 0x06};
inline const Bytes kNak{0x1B, 0x15};
inline const Bytes kBel{0x1B, 0x07};
inline const Bytes kCanSeq{0x1B, 0x18};

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Config ParseOrFail(const std::string& json) {
  ConfigResult r = ParseConfig(json);
  EXPECT_TRUE(r.Config.has_value()) << r.Error;
  return r.Config ? *r.Config : SampleConfig();
}

// A small instrument without line delays: chip 0 (256 blocks, datamap at
// 250), chip 1 (65536 blocks, erase units of 4 and 16 blocks), chip 2
// absent, chip 3 without EOT.
inline const char* kSmallConfig = R"({
  "baud": 0, "block_program_ms": 0, "restart_ms": 100, "seed": 7,
  "chips": [
    { "datamap_start": 250, "datamap_blocks": 1,
      "flash": [ { "start": 0, "count": 24, "random": 1 } ],
      "datamap": [ { "id": 1, "version": 5, "start": 0, "length": 24 } ] },
    { "big": true, "erase_units": [ { "size_exp": 8, "count": 4 }, { "size_exp": 10, "count": 2 } ],
      "datamap_start": 40, "datamap_blocks": 2,
      "flash": [ { "start": 0, "count": 48, "fill": "C3" } ] },
    { "absent": true },
    { "takes_eot": false }
  ]
})";

struct Rx {
  std::int64_t t_us;
  Bytes bytes;
};

class Bench {
 public:
  explicit Bench(Config config) {
    link_ = std::make_unique<VirtualLink>(host, port, 1, std::move(config));
    port.SetCommPort(1);
    port.SetPortOpen(true);
    port.SetReceiveHandler([this] { rx.push_back(Rx{host.NowUs(), port.Input()}); });
  }

  VirtualHost host;
  VirtualSerialPort port{host};
  std::vector<Rx> rx;

  VirtualLink& link() { return *link_; }
  Instrument& instrument() { return link_->instrument(); }

  void Send(const Bytes& b) { port.Output(b.data(), b.size()); }
  void RunMs(std::int64_t ms) { host.RunUntilMs(host.NowMs() + ms); }

  std::size_t Mark() const { return rx.size(); }
  Bytes Since(std::size_t mark) const {
    Bytes out;
    for (std::size_t i = mark; i < rx.size(); ++i) out.insert(out.end(), rx[i].bytes.begin(), rx[i].bytes.end());
    return out;
  }

  // "*", 10 ms, "*", as the program does; the instrument must acknowledge.
  void Wake() {
    Send({'*'});
    RunMs(10);
    const std::size_t mark = Mark();
    Send({'*'});
    RunMs(150);
    ASSERT_EQ(Since(mark), kAck) << "no wake-up acknowledgement";
  }

  // One packet (already framed), and everything that comes back within `ms`.
  Bytes Exchange(const Bytes& framed, std::int64_t ms = 50) {
    const std::size_t mark = Mark();
    Send(framed);
    RunMs(ms);
    return Since(mark);
  }

 private:
  std::unique_ptr<VirtualLink> link_;
};

}  // namespace lagunor::sim::testing
