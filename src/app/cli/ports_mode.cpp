/*
 * Implements --ports: the serial ports are listed through Qt, each port's open attempt and the
 * processes holding it come from ListPorts, and the warnings about known services come from
 * PortDiagnostics for the USB adapters found. The same data is then printed either as a JSON
 * document under kPortsSchema or as text under the heading that PortListHeading shares with other
 * builds.
 */
#include "app/cli/ports_mode.h"

#include <QCoreApplication>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/exit_codes.h"
#include "host/port_diagnostics.h"
#include "host/qt/port_listing.h"
#include "host/qt/qt_serial_port.h"
#include "platform/json_text.h"

namespace lagunor::cli {

namespace {

// Masks the value to 16 bits and writes four lowercase hex digits, so 0x403 becomes "0403".
std::string Hex4(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", value & 0xFFFF);
  return buf;
}

const char* SourceName(QtSerialPort::TableSource source) {
  switch (source) {
    case QtSerialPort::TableSource::Devices: return "device";
    case QtSerialPort::TableSource::Environment: return "environment";
    case QtSerialPort::TableSource::Machine: return "machine";
  }
  // Reached only for a value outside the enum, which then reads as the machine's table.
  return "machine";
}

// An empty field becomes JSON null rather than "".
nlohmann::json TextOrNull(const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); }

nlohmann::json Document(QtSerialPort::TableSource source, const std::vector<PortListing>& ports,
                        const std::vector<ServiceWarning>& warnings) {
  nlohmann::json doc;
  doc["schema"] = kPortsSchema;
  doc["source"] = SourceName(source);
  doc["ports"] = nlohmann::json::array();
  for (const PortListing& p : ports) {
    nlohmann::json entry;
    entry["port"] = p.Port;
    entry["device"] = p.Device;
    entry["description"] = TextOrNull(p.Details.Description);
    entry["manufacturer"] = TextOrNull(p.Details.Manufacturer);
    // A negative vendor ID means there is no USB information, so "usb" is null. With a vendor ID
    // present, a negative product ID alone becomes null.
    if (p.Details.VendorId >= 0) {
      entry["usb"] = {{"vendor_id", Hex4(p.Details.VendorId)},
                      {"product_id", p.Details.ProductId >= 0 ? nlohmann::json(Hex4(p.Details.ProductId)) : nullptr},
                      {"serial_number", TextOrNull(p.Details.SerialNumber)}};
    } else {
      entry["usb"] = nullptr;
    }
    entry["opens"] = p.Opens;
    // For a port that opens, "status" is "opens" and both "reason" and "errno" are null. Otherwise
    // the errno chooses the status code.
    entry["status"] = p.Opens ? std::string("opens") : PortDiagnostics::ReasonCode(p.Error);
    entry["reason"] = p.Opens ? nlohmann::json(nullptr) : nlohmann::json(p.Reason);
    entry["errno"] = p.Opens ? nlohmann::json(nullptr) : nlohmann::json(p.Error);
    entry["holders"] = nlohmann::json::array();
    for (const ProcessRef& h : p.Holders) entry["holders"].push_back({{"pid", h.Pid}, {"name", h.Name}});
    doc["ports"].push_back(std::move(entry));
  }
  doc["warnings"] = nlohmann::json::array();
  for (const ServiceWarning& w : warnings) {
    nlohmann::json pids = nlohmann::json::array();
    // Warnings carry only the PIDs of the processes, not their names.
    for (const ProcessRef& p : w.Processes) pids.push_back(p.Pid);
    doc["warnings"].push_back({{"program", w.Program}, {"pids", pids}, {"message", w.Text}});
  }
  return doc;
}

void PrintText(std::ostream& out, QtSerialPort::TableSource source, const std::vector<PortListing>& ports,
               const std::vector<ServiceWarning>& warnings) {
  // The Qt source is mapped onto PortTableOrigin so that the heading text comes from
  // PortListHeading.
  PortTableOrigin origin = PortTableOrigin::Machine;
  switch (source) {
    case QtSerialPort::TableSource::Devices: origin = PortTableOrigin::Devices; break;
    case QtSerialPort::TableSource::Environment: origin = PortTableOrigin::Environment; break;
    case QtSerialPort::TableSource::Machine: origin = PortTableOrigin::Machine; break;
  }
  out << PortListHeading(origin) << '\n';
  if (ports.empty()) out << "none (name one with --device or LAGUNOR_PORTS)\n";
  for (const PortListing& p : ports) {
    out << "port " << p.Port << ": " << p.Device << ": ";
    if (p.Opens) {
      out << "opens";
      if (!p.Holders.empty()) {
        out << " (also open in";
        for (std::size_t i = 0; i < p.Holders.size(); ++i) {
          out << (i ? ", PID " : " PID ") << p.Holders[i].Pid << " (" << p.Holders[i].Name << ")";
        }
        out << ")";
      }
    } else {
      out << p.Reason;
    }
    out << '\n';
    std::string details = p.Details.Description;
    auto add = [&details](const std::string& part) {
      if (!part.empty()) details += (details.empty() ? "" : ", ") + part;
    };
    add(p.Details.Manufacturer);
    if (p.Details.VendorId >= 0) {
      add("USB " + Hex4(p.Details.VendorId) + ":" + (p.Details.ProductId >= 0 ? Hex4(p.Details.ProductId) : "????"));
    }
    if (!p.Details.SerialNumber.empty()) add("serial " + p.Details.SerialNumber);
    if (!details.empty()) out << "        " << details << '\n';
  }
  for (const ServiceWarning& w : warnings) out << "warning: " << w.Text << '\n';
}

}  // namespace

int RunPortsMode(const CliOptions& options, std::ostream& out) {
  // QSerialPortInfo and QSerialPort want an application object.
  int argc = 1;
  // QCoreApplication keeps argc by reference and wants a writable argv ending in nullptr, so both
  // live as locals for as long as app does.
  char name[] = "lagunor-update-cli";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  QtSerialPort port(options.Devices);
  const PortDiagnostics diagnostics;
  const std::vector<PortListing> ports = ListPorts(port, diagnostics);
  // The warnings only consider the USB adapters among the ports that were listed.
  const std::vector<ServiceWarning> warnings = diagnostics.ServiceWarnings(UsbAdaptersAmong(ports));

  if (options.Json) {
    out << JsonText(Document(port.PortTableSource(), ports, warnings), 2) << '\n';
  } else {
    PrintText(out, port.PortTableSource(), ports, warnings);
  }
  out.flush();
  return kExitSuccess;
}

}  // namespace lagunor::cli
