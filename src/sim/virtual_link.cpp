/*
 * Ties one Instrument to a port number of a VirtualSerialPort: host bytes go straight to the
 * instrument, and its output reaches the port through HostEnv. The constructor registers this
 * device, notes whether the host already has that port open, then powers up; the destructor
 * unregisters it.
 */
#include "sim/virtual_link.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"

namespace lagunor::sim {

VirtualLink::VirtualLink(VirtualHost& host, VirtualSerialPort& port, int port_number, Config config)
    : port_(port), number_(port_number), env_(host, port, port_number), instrument_(env_, std::move(config)) {
  port_.AddPort(number_, this);
  host_open_ = port_.PortOpen() && port_.CommPort() == number_;
  instrument_.Start();
}

VirtualLink::~VirtualLink() { port_.AddPort(number_, nullptr); }

void VirtualLink::OnHostBytes(const std::uint8_t* data, std::size_t n) { instrument_.OnReceive(data, n); }

nlohmann::json VirtualLink::Dump() const { return instrument_.Dump(); }

bool VirtualLink::WriteDump(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << JsonText(Dump(), 2) << '\n';
  return static_cast<bool>(out);
}

}  // namespace lagunor::sim
