#pragma once
// The Windows serial port: a COM port opened for overlapped I/O on the
// Windows host.
//
// Port table. Port n (1 to 99) is COM n (\\.\COMn), unless device names are
// given to the constructor (the command line's --device options): then port
// n is the n-th of them, "COM7" (any case) standing for \\.\COM7 and anything
// else being opened as the path it is. A number beyond that table is a port
// that does not exist.
//
// Line settings: 115200 baud, 8 data bits, no parity, 1 stop bit, no flow
// control, binary; the modem lines are left as the driver sets them.
//
// Receiving: while the port is open a 1-byte overlapped ReadFile is always
// pending; its event is registered with the host. When it completes, that
// byte and whatever else the driver holds (ClearCommError's cbInQue) are
// read into the port's own buffer and the receive handler runs. The read
// has a total time-out, after which it completes with no byte (reported as
// success with 0 bytes, or as ERROR_TIMEOUT by some drivers: both mean
// nothing arrived) and is simply issued again.
//
// Any read or write error means the port is lost (an unplugged adapter): the
// port closes, and the link sees a closed port.
#include "platform/windows_api.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/serial_port.h"

namespace lagunor {

class Win32Host;

class Win32SerialPort final : public SerialPort {
 public:
  static constexpr int kMaxPort = 99;
  // How long a pending read waits before it completes empty and is reissued.
  static constexpr DWORD kReadTimeoutMs = 500;

  Win32SerialPort(Win32Host& host, std::vector<std::string> devices = {});
  ~Win32SerialPort() override;
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  // The path CreateFile opens for a device name: "COM7" -> "\\.\COM7".
  static std::string DevicePath(const std::string& name);

  int CommPort() const override { return comm_port_; }
  int LastOpenError() const override { return open_errno_; }
  bool SetCommPort(int port) override;
  bool PortOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
  bool SetPortOpen(bool open) override;
  bool Output(const std::uint8_t* data, std::size_t n) override;
  std::size_t InBufferCount() override;
  std::vector<std::uint8_t> Input() override;
  void SetReceiveHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  std::string Describe(int port) const override;

  // Why the last open failed (the system's text), for diagnostics.
  const std::string& LastError() const { return last_error_; }

 private:
  bool Open();
  void Close();
  void Lost();
  // Takes a completed read's byte and everything the driver holds; false
  // when the port was lost meanwhile.
  bool Collect();
  // Issues the pending 1-byte read (it may complete at once).
  bool ArmRead();
  void OnReadEvent();

  Win32Host& host_;
  std::vector<std::string> devices_;
  int comm_port_ = 1;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE read_event_ = nullptr;
  HANDLE write_event_ = nullptr;
  OVERLAPPED read_ov_{};
  bool read_pending_ = false;
  std::uint8_t read_byte_ = 0;
  std::vector<std::uint8_t> rx_;
  std::function<void()> handler_;
  std::string last_error_;
  int open_errno_ = 0;  // why the last open failed, as an errno value
};

}  // namespace lagunor
