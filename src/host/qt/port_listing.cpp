#include "host/qt/port_listing.h"

#include <algorithm>

namespace lagunor {

std::vector<PortListing> ListPorts(QtSerialPort& port, const PortDiagnostics& diagnostics) {
  std::vector<PortListing> out;
  const std::vector<std::string> table = port.PortTable();
  const int count = static_cast<int>(std::min<std::size_t>(table.size(), QtSerialPort::kMaxPort));
  for (int n = 1; n <= count; ++n) {
    PortListing entry;
    entry.Port = n;
    entry.Device = table[static_cast<std::size_t>(n) - 1];
    entry.Details = QtSerialPort::Details(entry.Device);
    if (port.SetCommPort(n) && port.SetPortOpen(true)) {
      entry.Opens = true;
      port.SetPortOpen(false);
    } else {
      entry.Error = port.LastOpenError();
      entry.Reason = diagnostics.Reason(entry.Error, entry.Device);
    }
    entry.Holders = diagnostics.Holders(entry.Device);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<UsbAdapter> UsbAdaptersAmong(const std::vector<std::string>& devices) {
  std::vector<UsbAdapter> out;
  for (const std::string& device : devices) {
    const QtSerialPort::DeviceDetails details = QtSerialPort::Details(device);
    if (details.VendorId >= 0 || PortDiagnostics::LooksLikeUsbAdapter(device)) {
      out.push_back(UsbAdapter{device, details.VendorId, details.ProductId});
    }
  }
  return out;
}

std::vector<std::string> FailedSearchLines(const PortSearchRecord& search, const QtSerialPort& port) {
  const PortDiagnostics diagnostics;
  return FailedSearchLines(search, diagnostics, UsbAdaptersAmong(port.PortTable()));
}

}  // namespace lagunor
