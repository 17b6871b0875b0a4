#pragma once
// The simulator in-process, on the virtual host: the far end of one port
// number of a VirtualSerialPort. What the instrument sends while the
// program's end is closed is lost; the instrument keeps running.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "sim/config.h"
#include "sim/instrument.h"

namespace lagunor::sim {

class VirtualLink : public VirtualDevice {
 public:
  // Adds port `port_number` to the port table with this instrument at its
  // far end and powers the instrument up. `config` must pass Validate().
  VirtualLink(VirtualHost& host, VirtualSerialPort& port, int port_number, Config config);
  ~VirtualLink() override;
  VirtualLink(const VirtualLink&) = delete;
  VirtualLink& operator=(const VirtualLink&) = delete;

  Instrument& instrument() { return instrument_; }
  const Instrument& instrument() const { return instrument_; }
  nlohmann::json Dump() const;
  // Writes the dump as JSON text; false when the file cannot be written.
  bool WriteDump(const std::string& path) const;

  // VirtualDevice.
  void OnHostBytes(const std::uint8_t* data, std::size_t n) override;
  void OnHostOpen(bool open) override { host_open_ = open; }
  bool HostOpen() const { return host_open_; }

 private:
  class HostEnv : public Env {
   public:
    HostEnv(VirtualHost& host, VirtualSerialPort& port, int number) : host_(host), port_(port), number_(number) {}
    std::int64_t NowUs() override { return host_.NowUs(); }
    TimerId At(std::int64_t t_us, std::function<void()> fn) override { return host_.ScheduleAtUs(t_us, std::move(fn)); }
    void Cancel(TimerId id) override { host_.CancelTimer(id); }
    void Transmit(const std::uint8_t* data, std::size_t n) override { port_.Deliver(number_, data, n); }

   private:
    VirtualHost& host_;
    VirtualSerialPort& port_;
    int number_;
  };

  VirtualSerialPort& port_;
  int number_;
  bool host_open_ = false;
  HostEnv env_;
  Instrument instrument_;
};

}  // namespace lagunor::sim
