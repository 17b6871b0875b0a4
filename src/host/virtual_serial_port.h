#pragma once
// A serial port on the virtual host. Port numbers map to virtual lines; the
// far end of a line is a VirtualDevice (the in-process simulator, or a test's
// scripted peer). Bytes cross a line instantly: the line's pacing is the
// device's business (the simulator models the baud rate both ways).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "link/serial_port.h"

namespace lagunor {

class VirtualDevice {
 public:
  virtual ~VirtualDevice() = default;
  // Bytes the program wrote, at the virtual host's current time.
  virtual void OnHostBytes(const std::uint8_t* data, std::size_t n) = 0;
  // The program opened or closed its end of the line.
  virtual void OnHostOpen(bool open) { (void)open; }
};

class VirtualSerialPort : public SerialPort {
 public:
  explicit VirtualSerialPort(VirtualHost& host) : host_(host) {}

  // Port table. A port that was never added does not exist (opening fails).
  // `device` may be null: the port opens and nothing ever answers.
  void AddPort(int number, VirtualDevice* device = nullptr);
  void RemovePort(int number);
  // A busy port exists but cannot be opened (another program holds it):
  // opening it fails with EBUSY.
  void SetBusy(int number, bool busy);
  // An existing port that refuses to open with this errno value (EACCES, ...);
  // 0 lets it open again.
  void SetOpenError(int number, int error);

  // Far end: bytes from the device on port `number` arrive now. They are
  // dropped unless that port is the open one; the receive handler runs at the
  // program's next yield, never inside this call.
  void Deliver(int number, const std::uint8_t* data, std::size_t n);
  void Deliver(int number, const std::vector<std::uint8_t>& data) {
    Deliver(number, data.data(), data.size());
  }
  // Schedules a delivery at an absolute virtual time (ms).
  void DeliverAtMs(int number, std::int64_t t_ms, std::vector<std::uint8_t> data);

  // Everything the program wrote to each port, and when (virtual ms).
  struct Write {
    std::int64_t TMs;
    int Port;
    std::vector<std::uint8_t> Bytes;
  };
  const std::vector<Write>& Writes() const { return writes_; }
  std::vector<std::uint8_t> WrittenBytes(int number) const;
  void ClearWrites() { writes_.clear(); }
  // Off: writes are passed on to the far end but not kept (for runs that
  // never look at them and would only pay for the record).
  void RecordWrites(bool on) { record_writes_ = on; }

  // Counters for tests.
  int OpenCount(int number) const;
  int CloseCount(int number) const;

  // SerialPort.
  int CommPort() const override { return comm_port_; }
  bool SetCommPort(int port) override;
  bool PortOpen() const override { return open_; }
  bool SetPortOpen(bool open) override;
  int LastOpenError() const override { return last_open_error_; }
  bool Output(const std::uint8_t* data, std::size_t n) override;
  std::size_t InBufferCount() override { return in_.size(); }
  std::vector<std::uint8_t> Input() override;
  void SetReceiveHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  std::string Describe(int port) const override;

 private:
  struct Entry {
    VirtualDevice* Device = nullptr;
    int OpenError = 0;  // errno value when it refuses to open
    int Opens = 0;
    int Closes = 0;
  };
  VirtualHost& host_;
  std::map<int, Entry> ports_;
  int comm_port_ = 1;
  bool open_ = false;
  int last_open_error_ = 0;
  std::deque<std::uint8_t> in_;
  std::function<void()> handler_;
  bool notify_scheduled_ = false;
  std::vector<Write> writes_;
  bool record_writes_ = true;
};

}  // namespace lagunor
