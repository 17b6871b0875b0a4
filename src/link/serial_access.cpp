#include "link/serial_access.h"

#include <vector>

#include "link/link.h"

namespace lagunor {

bool SerialAccess::OpenPort(int port) {
  SerialPort& p = l_.Port;
  if (port != p.CommPort()) {
    if (p.PortOpen() && !p.SetPortOpen(false)) return false;
    if (!p.SetCommPort(port)) return false;
  }
  // The selected port that is already open is kept as it is.
  if (!p.PortOpen() && !p.SetPortOpen(true)) return false;
  return true;
}

void SerialAccess::SendByte(std::uint8_t b) { SendBytes(&b, 1); }

void SerialAccess::SendBytes(const std::uint8_t* data, std::size_t n) {
  if (!l_.Port.PortOpen()) return;
  // Received bytes are handled here, often in the middle of a transmission.
  Yield();
  // The port may have been closed by what ran in the yield: Output then
  // refuses the bytes, and they are dropped like any write to a closed port.
  (void)l_.Port.Output(data, n);
}

std::int32_t SerialAccess::MillisecondClock() {
  // The tick count is a 32-bit millisecond counter that wraps every 49.7 days.
  const auto tick = static_cast<std::uint32_t>(l_.Host.NowMs());
  if (!ClockStarted) {
    ClockBase = tick;
    ClockStarted = true;
  }
  // Starting near -2,000,000,000 leaves about 48 days before the value wraps.
  std::int64_t v = (static_cast<std::int64_t>(tick) - ClockBase) - 2'000'000'000;
  constexpr std::int64_t kSpan = std::int64_t{1} << 32;
  while (v > INT32_MAX) v -= kSpan;
  while (v < INT32_MIN) v += kSpan;
  return static_cast<std::int32_t>(v);
}

void SerialAccess::WaitMs(std::int32_t ms) {
  if (ms <= 0) return;
  // Elapsed time is the wrapping 32-bit difference of two clock readings, so
  // a wait that straddles the clock's wrap ends on time all the same.
  const std::int32_t start = MillisecondClock();
  const auto wanted = static_cast<std::uint32_t>(ms);
  for (;;) {
    const std::uint32_t elapsed =
        static_cast<std::uint32_t>(MillisecondClock()) - static_cast<std::uint32_t>(start);
    if (elapsed >= wanted) return;
    l_.Host.WaitForEvents(l_.Host.NowMs() + (wanted - elapsed));
  }
}

void SerialAccess::Yield() { l_.Host.ProcessPendingEvents(); }

void SerialAccess::WaitForEvent() { l_.Host.WaitForEvents(Host::kNoDeadline); }

void SerialAccess::ReceivePump() {
  SerialPort& p = l_.Port;
  if (!p.PortOpen() || p.InBufferCount() < 1) return;
  const std::vector<std::uint8_t> bytes = p.Input();
  if (bytes.empty()) return;
  if (l_.State.Connected || l_.State.SessionActive) {
    for (std::uint8_t b : bytes) l_.Receiver.ReceiveByte(b);
    return;
  }
  // Outside a session the bytes belong to port discovery.
  if (DiscoverySink) DiscoverySink(bytes.data(), bytes.size());
}

void SerialAccess::AttachPump() {
  l_.Port.SetReceiveHandler([this] { ReceivePump(); });
}

}  // namespace lagunor
