#pragma once
// The serial port seam: the operations the link needs of a serial control.
// Port numbers run from 1 to 99; what a number means (a device path) is the
// implementation's business (see the port table of each implementation).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lagunor {

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // The selected port number (CommPort).
  virtual int CommPort() const = 0;
  // Selects a port number; only while the port is closed. False when open.
  virtual bool SetCommPort(int port) = 0;

  // PortOpen get/set. Opening applies the line settings (115200 8N1, no flow
  // control, binary). False on any error (missing, busy, bad number).
  virtual bool PortOpen() const = 0;
  virtual bool SetPortOpen(bool open) = 0;
  // Why the last attempt to open failed, as an errno value: ENOENT (no such
  // port, or a number beyond the port table), EACCES (no permission), EBUSY
  // (another program holds the port), or whatever else the system said.
  // 0 once a port has opened.
  virtual int LastOpenError() const = 0;

  // Queues bytes for transmission, in order. False when closed or on error.
  virtual bool Output(const std::uint8_t* data, std::size_t n) = 0;

  // Received bytes waiting (InBufferCount) and reading them all (Input).
  virtual std::size_t InBufferCount() = 0;
  virtual std::vector<std::uint8_t> Input() = 0;

  // Called from the host's event processing whenever bytes have arrived.
  virtual void SetReceiveHandler(std::function<void()> handler) = 0;

  // What port `port` is, for messages (a device path); empty if unknown.
  virtual std::string Describe(int port) const { (void)port; return {}; }
};

}  // namespace lagunor
