#pragma once
// Serial port access: opening ports, sending raw bytes, the millisecond
// clock, the cooperative wait and the receive pump.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace lagunor {

class Link;

class SerialAccess {
 public:
  explicit SerialAccess(Link& link) : l_(link) {}

  bool OpenPort(int port);
  // One raw byte, after a yield; dropped when the port is closed.
  void SendByte(std::uint8_t b);
  // Several raw bytes in one write, after one yield; dropped when closed.
  void SendBytes(const std::uint8_t* data, std::size_t n);

  std::int32_t MillisecondClock();
  void WaitMs(std::int32_t ms);

  // "Process pending window events".
  void Yield();
  // Sleeps until something is due, then runs it (used by flag-wait loops).
  void WaitForEvent();

  // Moves waiting bytes to the receiver (session) or to port discovery.
  void ReceivePump();
  // Installs ReceivePump as the port's receive handler.
  void AttachPump();

  // Where bytes go while neither Connected nor SessionActive (port discovery).
  std::function<void(const std::uint8_t*, std::size_t)> DiscoverySink;

 private:
  Link& l_;
  bool ClockStarted = false;
  std::int64_t ClockBase = 0;
};

}  // namespace lagunor
