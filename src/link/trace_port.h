#pragma once
// A serial port that writes every byte it sends and receives to a trace, for
// support: a millisecond timestamp, the direction, the bytes in hex with the
// control sequences named, and each complete packet decoded on a line of its
// own. It wraps the real port and changes nothing that passes through it.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/host.h"
#include "link/serial_port.h"

namespace lagunor {

class TracePort : public SerialPort {
 public:
  TracePort(SerialPort& inner, Host& host, std::ostream& out);

  int CommPort() const override { return inner_.CommPort(); }
  bool SetCommPort(int port) override { return inner_.SetCommPort(port); }
  bool PortOpen() const override { return inner_.PortOpen(); }
  bool SetPortOpen(bool open) override;
  int LastOpenError() const override { return inner_.LastOpenError(); }
  bool Output(const std::uint8_t* data, std::size_t n) override;
  std::size_t InBufferCount() override { return inner_.InBufferCount(); }
  std::vector<std::uint8_t> Input() override;
  void SetReceiveHandler(std::function<void()> handler) override { inner_.SetReceiveHandler(std::move(handler)); }
  std::string Describe(int port) const override { return inner_.Describe(port); }

  // One decoded line for a 72-byte packet (unescaped), e.g. "W chip 1 block 18".
  static std::string DecodePacket(const std::uint8_t* packet);

 private:
  // Per direction: the escape layer and the packet being collected.
  struct Direction {
    const char* name;
    bool escape = false;
    bool collect = true;
    std::vector<std::uint8_t> packet;
  };
  void Trace(Direction& d, const std::uint8_t* data, std::size_t n);
  std::string Stamp();

  SerialPort& inner_;
  Host& host_;
  std::ostream& out_;
  std::int64_t origin_ms_;
  Direction tx_{"TX", false, true, {}};
  Direction rx_{"RX", false, false, {}};
};

}  // namespace lagunor
