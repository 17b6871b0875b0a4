/*
 * Explains why serial ports will not open, from a process tree rooted at the folder given at
 * construction, which is the only state kept. Holders finds the processes whose descriptors point
 * at a device, and Running finds processes by command name. Reason turns an errno value into words
 * through ReasonCode; for a busy device it asks DeviceLock::Holder first and falls back to
 * Holders. FailedSearchLines joins the per-port reasons with the ModemManager and brltty warnings
 * from ServiceWarnings.
 */
#include "host/port_diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "host/device_lock.h"

namespace lagunor {

namespace fs = std::filesystem;

namespace {

// The numbered entries of a /proc-like folder, in numeric order.
std::vector<int> NumberedEntries(const fs::path& folder) {
  std::vector<int> out;
  std::error_code ec;
  // An error opening or stepping the folder ends the loop with what was gathered so far, so a
  // missing folder gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    // Names of more than nine digits are skipped so std::stoi stays within int; 999999999 still
    // fits.
    if (name.size() > 9) continue;
    out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string CommandName(const fs::path& process) {
  std::ifstream in(process / "comm");
  std::string name;
  // Only the first line is read; an unreadable file gives an empty name.
  std::getline(in, name);
  return name;
}

// Two stat results name the same file (for device nodes: the same device).
bool SameFile(const struct stat& a, const struct stat& b) {
  // Two device nodes for one character device match by device number even though their inodes
  // differ.
  if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Pids(const std::vector<ProcessRef>& processes) {
  std::string out;
  // For PIDs 12 and 34 this gives "PID 12, PID 34".
  for (const ProcessRef& p : processes) out += (out.empty() ? "PID " : ", PID ") + std::to_string(p.Pid);
  return out;
}

std::string Hex4(int value) {
  char buf[8];
  // Masks to 16 bits and pads to four lowercase hex digits, the form udev rules use; 0x403 gives
  // "0403".
  std::snprintf(buf, sizeof buf, "%04x", value & 0xFFFF);
  return buf;
}

}  // namespace

PortDiagnostics::PortDiagnostics(std::string proc_root) : proc_(std::move(proc_root)) {}

std::vector<ProcessRef> PortDiagnostics::Holders(const std::string& device) const {
  std::vector<ProcessRef> out;
  struct stat target {};
  // A device that cannot be stat'ed has no holders.
  if (::stat(device.c_str(), &target) != 0) return out;
  const int self = static_cast<int>(::getpid());
  for (const int pid : NumberedEntries(proc_)) {
    // The own process is skipped so that its own descriptors never count as a holder.
    if (pid == self) continue;
    const fs::path process = fs::path(proc_) / std::to_string(pid);
    std::error_code ec;
    // Descriptor folders this user may not read set ec, and that process is passed over without a
    // word.
    for (fs::directory_iterator it(process / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // stat follows each descriptor link to the file it has open.
      if (::stat(it->path().c_str(), &st) != 0 || !SameFile(st, target)) continue;
      out.push_back(ProcessRef{pid, ProcessName(pid, proc_)});
      // One entry per process, however many descriptors it has on the device.
      break;
    }
  }
  return out;
}

std::vector<ProcessRef> PortDiagnostics::Running(const std::string& name) const {
  std::vector<ProcessRef> out;
  for (const int pid : NumberedEntries(proc_)) {
    const std::string comm = CommandName(fs::path(proc_) / std::to_string(pid));
    if (comm == name) out.push_back(ProcessRef{pid, comm});
  }
  return out;
}

std::string PortDiagnostics::ReasonCode(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "does_not_exist";
    case EACCES:
    case EPERM:
      return "permission_denied";
    case EBUSY:
      return "in_use";
    case ENOTTY:
    case EISDIR:  // a folder given as the device
      return "not_a_serial_port";
    default:
      return "other";
  }
}

std::string PortDiagnostics::Reason(int error, const std::string& device) const {
  const std::string code = ReasonCode(error);
  // The words follow from the code, so Reason and ReasonCode always agree on the kind.
  if (code == "does_not_exist") return kDoesNotExist;
  if (code == "permission_denied") return kPermissionDenied;
  if (code == "not_a_serial_port") return "not a serial port";
  if (code == "in_use") {
    // Another program of ours holds the device itself, by this path or
    // another one.
    if (const std::optional<DeviceHolder> holder = DeviceLock::Holder(device, proc_); holder) {
      // A lock whose holder has no known PID names no process.
      if (holder->Pid <= 0) return "in use by another program";
      std::string text = "in use by PID " + std::to_string(holder->Pid) + " (" + holder->Name + ")";
      std::error_code ec;
      const fs::path mine = fs::absolute(device, ec);
      // The holder's path is compared with the absolute form of this one, or with the raw path if
      // that fails; a holder that opened /dev/serial/by-id/x while this run tried /dev/ttyUSB0
      // gets "which opened it as /dev/serial/by-id/x".
      if (!holder->Path.empty() && holder->Path != (ec ? device : mine.string())) {
        text += ", which opened it as " + holder->Path;
      }
      return text;
    }
    const std::vector<ProcessRef> holders = Holders(device);
    // Busy, yet no visible process has it open, for example when its descriptors are not readable.
    if (holders.empty()) return "in use by another program";
    std::string text = "in use by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
      // Two holders give "in use by PID 5 (minicom), PID 9 (screen)".
      text += (i ? ", PID " : "PID ") + std::to_string(holders[i].Pid) + " (" + holders[i].Name + ")";
    }
    return text;
  }
  // Errors of no known kind carry the system's own message.
  return std::string("cannot be opened: ") + std::strerror(error);
}

std::vector<ServiceWarning> PortDiagnostics::ServiceWarnings(const std::vector<UsbAdapter>& adapters) const {
  std::vector<ServiceWarning> out;
  // Without an adapter the process tree is not scanned at all.
  if (adapters.empty()) return out;
  if (std::vector<ProcessRef> mm = Running("ModemManager"); !mm.empty()) {
    // A udev rule keeps ModemManager away from this adapter alone.
    std::string match = "ATTRS{idVendor}==\"VVVV\", ATTRS{idProduct}==\"PPPP\"";
    // The first adapter whose vendor and product IDs are both known supplies the match; later
    // adapters are not used.
    for (const UsbAdapter& a : adapters) {
      if (a.VendorId >= 0 && a.ProductId >= 0) {
        match = "ATTRS{idVendor}==\"" + Hex4(a.VendorId) + "\", ATTRS{idProduct}==\"" + Hex4(a.ProductId) + "\"";
        break;
      }
    }
    out.push_back(ServiceWarning{
        "ModemManager", mm,
        "ModemManager is running (" + Pids(mm) +
            ") and probes or holds USB serial adapters as if they were modems. Stop it with \"sudo systemctl "
            "stop ModemManager\" and keep it off with \"sudo systemctl disable ModemManager\" (or \"sudo "
            "systemctl mask ModemManager\"); or make it leave the adapter alone with the udev rule '" +
            match + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' in /etc/udev/rules.d/99-lagunor.rules, then \"sudo "
            "udevadm control --reload\" and plug the adapter in again."});
  }
  // Checked apart from ModemManager, so both warnings can appear, ModemManager's first.
  if (std::vector<ProcessRef> brltty = Running("brltty"); !brltty.empty()) {
    out.push_back(ServiceWarning{
        "brltty", brltty,
        "brltty is running (" + Pids(brltty) +
            ") and takes USB serial adapters that look like braille displays. Without a braille display, "
            "remove it with \"sudo apt remove brltty\" and plug the adapter in again."});
  }
  return out;
}

bool PortDiagnostics::LooksLikeUsbAdapter(const std::string& device) {
  const std::string name = fs::path(device).filename().string();
  // A prefix test on the file name alone, so the folder part of the path plays no part.
  return name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
}

std::vector<std::string> FailedSearchLines(const PortSearchRecord& search, const PortDiagnostics& diagnostics,
                                           const std::vector<UsbAdapter>& adapters) {
  std::vector<std::string> out;
  for (const PortOpenFailure& f : search.Failed) {
    // Numbers beyond the port table are not ports: nothing to say about them.
    if (f.Device.empty()) continue;
    out.push_back("port " + std::to_string(f.Port) + " (" + f.Device + "): " + diagnostics.Reason(f.Error, f.Device));
  }
  // The "no port" line appears only when no failure was listed and no port opened at all.
  if (out.empty() && search.PortsOpened == 0) {
    out.push_back("no serial port to try: this machine lists none (name one with --device or LAGUNOR_PORTS)");
  }
  // Warnings always come after the port lines.
  for (const ServiceWarning& w : diagnostics.ServiceWarnings(adapters)) out.push_back("warning: " + w.Text);
  return out;
}

}  // namespace lagunor
