/*
 * Lists each port of a QtSerialPort table by opening it and closing it again, attaching the
 * machine's details, the reason for any failure and the processes holding it. It also picks out
 * the USB adapters from device names or from such a listing, and runs FailedSearchLines with
 * diagnostics rooted at the default process tree.
 */
#include "host/qt/port_listing.h"

#include <algorithm>

namespace lagunor {

std::vector<PortListing> ListPorts(QtSerialPort& port, const PortDiagnostics& diagnostics) {
  std::vector<PortListing> out;
  const std::vector<std::string> table = port.PortTable();
  // The table is cut at kMaxPort, since SetCommPort refuses higher numbers.
  const std::size_t count = std::min<std::size_t>(table.size(), QtSerialPort::kMaxPort);
  const std::vector<std::string> devices(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(count));
  // Details come back in the order of devices, so entry n takes index n - 1.
  const std::vector<QtSerialPort::DeviceDetails> details = QtSerialPort::Details(devices);
  for (int n = 1; n <= static_cast<int>(count); ++n) {
    PortListing entry;
    entry.Port = n;
    entry.Device = devices[static_cast<std::size_t>(n) - 1];
    entry.Details = details[static_cast<std::size_t>(n) - 1];
    if (port.SetCommPort(n) && port.SetPortOpen(true)) {
      entry.Opens = true;
      // Closed at once, which also releases the device lock.
      port.SetPortOpen(false);
    } else {
      entry.Error = port.LastOpenError();
      entry.Reason = diagnostics.Reason(entry.Error, entry.Device);
    }
    // Holders are listed whether or not the port opened, and only after it has been closed again.
    entry.Holders = diagnostics.Holders(entry.Device);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<UsbAdapter> UsbAdaptersAmong(const std::vector<std::string>& devices) {
  std::vector<UsbAdapter> out;
  const std::vector<QtSerialPort::DeviceDetails> details = QtSerialPort::Details(devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // A known vendor ID means the machine lists USB IDs for the device; otherwise the name alone
    // decides.
    if (details[i].VendorId >= 0 || PortDiagnostics::LooksLikeUsbAdapter(devices[i])) {
      out.push_back(UsbAdapter{devices[i], details[i].VendorId, details[i].ProductId});
    }
  }
  return out;
}

std::vector<UsbAdapter> UsbAdaptersAmong(const std::vector<PortListing>& ports) {
  std::vector<UsbAdapter> out;
  for (const PortListing& p : ports) {
    if (p.Details.VendorId >= 0 || PortDiagnostics::LooksLikeUsbAdapter(p.Device)) {
      out.push_back(UsbAdapter{p.Device, p.Details.VendorId, p.Details.ProductId});
    }
  }
  return out;
}

std::vector<std::string> FailedSearchLines(const PortSearchRecord& search, const QtSerialPort& port) {
  // Default diagnostics read /proc.
  const PortDiagnostics diagnostics;
  return FailedSearchLines(search, diagnostics, UsbAdaptersAmong(port.PortTable()));
}

}  // namespace lagunor
