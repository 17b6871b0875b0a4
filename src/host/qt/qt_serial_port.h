#pragma once
// The real serial port: QSerialPort on the host's (Qt's) event loop.
//
// Port table. Port n (1 to 99) is the n-th entry of, in this order of choice:
//   1. the device paths given to the constructor (the command line's
//      --device options), when any are given;
//   2. else the LAGUNOR_PORTS environment variable, device paths separated by
//      ':' (empty fields are skipped), when it is set and not empty;
//   3. else the machine's serial ports as QSerialPortInfo lists them, ordered
//      by their system location (the device path) in natural order: digit
//      runs compare as numbers, so /dev/ttyS2 comes before /dev/ttyS10 and
//      every /dev/ttyS* before /dev/ttyUSB*.
// The table is read again whenever a port number opens for the first time,
// so ports plugged in later count. Once a number has opened, it stands for
// that device: reopening the same number (the end of a session, a port reset,
// a lost connection) opens the same device path even if adapters were
// plugged in or pulled meanwhile, which would shift the table, until another
// port number is selected. A number beyond the table is a port that does not
// exist.
// The machine's ports are listed at most every kTableCacheMs (a scan tries up
// to 99 numbers in a row, and listing the ports is not cheap).
//
// Line settings: 115200 baud, 8 data bits, no parity, 1 stop bit, no flow
// control, raw binary bytes (pseudo-terminals included). On Linux each open
// asks the driver for low-latency mode; a driver that refuses is left as is.
// Output leaves for the device at once, without waiting for the event loop.
//
// One program at a time (Linux): the device is held, while the port is open,
// by its device number (DeviceLock) and in the terminal's exclusive mode
// (TIOCEXCL), so a second program is refused whatever path it opens the
// device by (a link in /dev/serial/by-id/, one of its own), before a byte is
// sent: LastOpenError is EBUSY, and the port diagnostics name the holder.
// A device that goes away while open (an unplugged adapter, a far end that
// closed) closes the port at the next event round.
//
// Why a port did not open (LastOpenError): QSerialPort folds "no permission"
// and "held by another program" into one error, so after a refusal the device
// is opened once more, bare, to learn the system's own errno; nothing is read
// or written. A device that opens bare but not through QSerialPort is held
// through QSerialPort's lock file by another program (EBUSY), or is not a
// serial port at all (ENOTTY).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/serial_port.h"

class QSerialPort;

namespace lagunor {

class DeviceLock;

class QtSerialPort final : public SerialPort {
 public:
  static constexpr int kMaxPort = 99;
  static constexpr const char* kPortsVariable = "LAGUNOR_PORTS";
  static constexpr int kTableCacheMs = 500;

  // `devices`: an explicit port table (first = port 1); empty for the
  // environment variable or the machine's ports.
  explicit QtSerialPort(std::vector<std::string> devices = {});
  ~QtSerialPort() override;
  QtSerialPort(const QtSerialPort&) = delete;
  QtSerialPort& operator=(const QtSerialPort&) = delete;

  // The port table as it stands now.
  std::vector<std::string> PortTable() const;
  // Where the table comes from: the constructor's devices, the environment
  // variable, or the machine's ports.
  enum class TableSource { Devices, Environment, Machine };
  TableSource PortTableSource() const;

  // What the machine says about a device, where it knows (USB adapters).
  struct DeviceDetails {
    std::string Description;
    std::string Manufacturer;
    std::string SerialNumber;
    int VendorId = -1;  // USB vendor and product IDs; -1 when not USB
    int ProductId = -1;
  };
  // One entry per path, in order; the machine's ports are listed once.
  static std::vector<DeviceDetails> Details(const std::vector<std::string>& paths);
  // The table from the environment variable, or the machine's ports.
  static std::vector<std::string> DefaultPortTable();
  // Puts device paths in the machine-port order described above.
  static void SortPortTable(std::vector<std::string>& paths);

  int CommPort() const override { return comm_port_; }
  bool SetCommPort(int port) override;
  bool PortOpen() const override;
  bool SetPortOpen(bool open) override;
  int LastOpenError() const override { return last_open_error_; }
  bool Output(const std::uint8_t* data, std::size_t n) override;
  std::size_t InBufferCount() override;
  std::vector<std::uint8_t> Input() override;
  void SetReceiveHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  std::string Describe(int port) const override;

 private:
  void OnReadyRead();
  void OnError(int error);  // a QSerialPort::SerialPortError
  bool Open();
  // Closes the port and lets the device go.
  void Close();

  std::vector<std::string> devices_;
  // The last table read, and when (steady clock, ms).
  mutable std::vector<std::string> cached_table_;
  mutable std::int64_t cached_at_ms_ = -1;
  std::unique_ptr<QSerialPort> port_;
  std::unique_ptr<DeviceLock> device_lock_;  // Linux: held while the port is open
  int comm_port_ = 1;
  std::function<void()> handler_;
  std::uint64_t bytes_taken_ = 0;  // by Input(), to see whether the handler read
  std::uint64_t opens_ = 0;        // successful opens so far
  int last_open_error_ = 0;        // errno value of the last refused open
  // The device that port number `held_port_` opened last (0: none); it is
  // reopened for that number until another number is selected.
  int held_port_ = 0;
  std::string held_path_;
};

}  // namespace lagunor
