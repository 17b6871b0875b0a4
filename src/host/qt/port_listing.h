#pragma once
// The port table as the program numbers it, with what the machine knows
// about each device and whether it opens: the material of the command line's
// --ports and of the lines written after a search that found no instrument.
#include <string>
#include <vector>

#include "host/port_diagnostics.h"
#include "host/qt/qt_serial_port.h"

namespace lagunor {

struct PortListing {
  int Port = 0;
  std::string Device;
  QtSerialPort::DeviceDetails Details;
  bool Opens = false;
  int Error = 0;                    // errno value when it did not open
  std::string Reason;               // in words, when it did not open
  std::vector<ProcessRef> Holders;  // other processes that have it open
};

// Opens and closes each port of `port`'s table in turn (port 1 to 99; the
// port must be closed); reads and writes nothing.
std::vector<PortListing> ListPorts(QtSerialPort& port, const PortDiagnostics& diagnostics);

// The USB serial adapters among these devices: those the machine lists with
// USB IDs, and /dev/ttyUSB* or /dev/ttyACM* whatever it says.
std::vector<UsbAdapter> UsbAdaptersAmong(const std::vector<std::string>& devices);
// ... and among listed ports, by what was learnt listing them.
std::vector<UsbAdapter> UsbAdaptersAmong(const std::vector<PortListing>& ports);

// FailedSearchLines for the search `port` took part in, with the adapters of
// its current table.
std::vector<std::string> FailedSearchLines(const PortSearchRecord& search, const QtSerialPort& port);

}  // namespace lagunor
