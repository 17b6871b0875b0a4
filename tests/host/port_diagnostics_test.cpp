// The field diagnostics of ports that do not open: the words for each
// reason, the holders and the services found in a process table (a fake
// /proc tree here; the command-line tests use the real one).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/port_diagnostics.h"
#include "support/temp_dir.h"

namespace lagunor::testing {
namespace {

namespace fs = std::filesystem;

// A process table: PID folders with a command name and open descriptors.
class FakeProc {
 public:
  // Builds one process folder: "comm" holds the name plus a newline, and "fd" gets one symlink per
  // open file, numbered from 0 in the order given, each pointing at the file's path as a real
  // process table's descriptors do.
  void Process(int pid, const std::string& name, const std::vector<std::string>& open_files = {}) const {
    const fs::path dir = root_.path() / std::to_string(pid);
    root_.Write(std::to_string(pid) + "/comm", name + "\n");
    fs::create_directories(dir / "fd");
    int fd = 0;
    for (const std::string& file : open_files) fs::create_symlink(file, dir / "fd" / std::to_string(fd++));
  }
  std::string root() const { return root_.str(); }
  // Device files are made in their own temporary folder, apart from the process table, and the
  // tests use what Write returns as the device's path.
  std::string File(const std::string& name) const { return files_.Write(name, "x"); }

 private:
  TempDir root_;
  TempDir files_;
};

TEST(PortDiagnostics, EachErrorHasItsWords) {
  // With no processes in the table, EBUSY finds no holder and falls back to the general "in use by
  // another program" words.
  FakeProc proc;  // nobody holds anything
  const PortDiagnostics d(proc.root());
  const std::string device = proc.File("ttyUSB0");
  struct Case {
    int error;
    std::string reason;
    std::string code;
  };
  const std::vector<Case> cases = {
      {ENOENT, "does not exist", "does_not_exist"},
      {ENODEV, "does not exist", "does_not_exist"},
      {ENXIO, "does not exist", "does_not_exist"},
      {EACCES, "permission denied (add your user to the dialout group, then log in again)", "permission_denied"},
      {EPERM, "permission denied (add your user to the dialout group, then log in again)", "permission_denied"},
      {EBUSY, "in use by another program", "in_use"},  // its holder is not to be seen
      {ENOTTY, "not a serial port", "not_a_serial_port"},
      {EISDIR, "not a serial port", "not_a_serial_port"},
      {EIO, "cannot be opened: Input/output error", "other"},
  };
  // Each error number is checked twice, once for the words shown to the user and once for the
  // short code from the static ReasonCode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(d.Reason(c.error, device), c.reason);
    EXPECT_EQ(PortDiagnostics::ReasonCode(c.error), c.code);
  }
}

TEST(PortDiagnostics, TheHoldersAreTheProcessesWithTheDeviceOpenUnderAnyName) {
  FakeProc proc;
  const std::string device = proc.File("ttyUSB0");
  const std::string other = proc.File("ttyUSB1");
  const std::string link = (fs::path(device).parent_path() / "usb-FTDI_FT232R-if00-port0").string();
  fs::create_symlink(device, link);  // as /dev/serial/by-id/ names it
  proc.Process(520120, "bash", {other});
  // minicom opens the device by its own path while ModemManager opens it only through the symlink,
  // so both count as holders; bash holds only the other device and must not count.
  proc.Process(520345, "minicom", {other, device});
  proc.Process(524096, "ModemManager", {link});
  const PortDiagnostics d(proc.root());

  // Asked through the link, the holders still come out in PID order, 520345 before 524096.
  const std::vector<ProcessRef> holders = d.Holders(link);
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].Pid, 520345);
  EXPECT_EQ(holders[0].Name, "minicom");
  EXPECT_EQ(holders[1].Pid, 524096);
  // With holders found, EBUSY names each one as "PID n (name)", separated by commas, instead of
  // the general words.
  EXPECT_EQ(d.Reason(EBUSY, device), "in use by PID 520345 (minicom), PID 524096 (ModemManager)");
  // An existing device nobody holds and a path that does not exist both give an empty list rather
  // than an error.
  EXPECT_TRUE(d.Holders(proc.File("ttyS0")).empty());
  EXPECT_TRUE(d.Holders("/no/such/device").empty());
}

TEST(PortDiagnostics, ServicesThatTakeUsbAdaptersAreNamedOnlyWhenAnAdapterIsPresent) {
  FakeProc proc;
  proc.Process(1, "systemd");
  proc.Process(812, "ModemManager");
  proc.Process(990, "brltty");
  const PortDiagnostics d(proc.root());
  // The adapter's vendor and product numbers reappear in the warning's udev rule as four hex
  // digits each, "0403" and "6001".
  const std::vector<UsbAdapter> ftdi = {{"/dev/ttyUSB0", 0x0403, 0x6001}};

  const std::vector<ServiceWarning> warnings = d.ServiceWarnings(ftdi);
  // systemd is running but gets no warning; only the two services that take adapters do,
  // ModemManager first and then brltty.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].Program, "ModemManager");
  ASSERT_EQ(warnings[0].Processes.size(), 1u);
  EXPECT_EQ(warnings[0].Processes[0].Pid, 812);
  for (const char* part : {"ModemManager is running (PID 812)", "sudo systemctl stop ModemManager",
                           "sudo systemctl disable ModemManager", "mask ModemManager",
                           "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""}) {
    EXPECT_NE(warnings[0].Text.find(part), std::string::npos) << part << " in " << warnings[0].Text;
  }
  EXPECT_EQ(warnings[1].Program, "brltty");
  EXPECT_NE(warnings[1].Text.find("brltty is running (PID 990)"), std::string::npos) << warnings[1].Text;
  EXPECT_NE(warnings[1].Text.find("sudo apt remove brltty"), std::string::npos) << warnings[1].Text;

  // A running service is named only when an adapter is present, and equally a present adapter with
  // no such service gives no warning.
  EXPECT_TRUE(d.ServiceWarnings({}).empty()) << "no adapter: nothing to warn about";
  FakeProc quiet;
  quiet.Process(1, "systemd");
  EXPECT_TRUE(PortDiagnostics(quiet.root()).ServiceWarnings(ftdi).empty());
}

TEST(PortDiagnostics, AdaptersAreKnownByNameWhenTheMachineSaysNothing) {
  EXPECT_TRUE(PortDiagnostics::LooksLikeUsbAdapter("/dev/ttyUSB0"));
  EXPECT_TRUE(PortDiagnostics::LooksLikeUsbAdapter("/dev/ttyACM12"));
  EXPECT_FALSE(PortDiagnostics::LooksLikeUsbAdapter("/dev/ttyS0"));
  // Only a device path under /dev counts; "ttyUSB" elsewhere in the path does not.
  EXPECT_FALSE(PortDiagnostics::LooksLikeUsbAdapter("/tmp/ttyUSB/link"));
}

TEST(PortDiagnostics, TheLinesAfterAFailedSearchNameEachPortOfTheTable) {
  FakeProc proc;
  proc.Process(812, "ModemManager");
  const PortDiagnostics d(proc.root());
  PortSearchRecord search;
  search.NoInstrument = true;
  search.PortsOpened = 1;
  // Ports 4 and 5 have no path, so they give no line; each port with a path gives one line in
  // table order.
  search.Failed = {{1, "/dev/ttyUSB0", EACCES}, {2, "/dev/ttyUSB1", ENOENT}, {4, "", ENOENT}, {5, "", ENOENT}};
  // The adapter has -1 for both numbers, and it still brings the ModemManager warning after the
  // port lines.
  const std::vector<std::string> lines = FailedSearchLines(search, d, {{"/dev/ttyUSB0", -1, -1}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "port 1 (/dev/ttyUSB0): permission denied (add your user to the dialout group, then log in again)");
  EXPECT_EQ(lines[1], "port 2 (/dev/ttyUSB1): does not exist");
  EXPECT_EQ(lines[2].rfind("warning: ModemManager is running (PID 812)", 0), 0u) << lines[2];

  // Not a single port to try: that is the news.
  PortSearchRecord empty;
  empty.NoInstrument = true;
  // When no failed port has a path, one line replaces the per-port lines, and with no adapter
  // passed the running ModemManager adds nothing.
  empty.Failed = {{1, "", ENOENT}, {2, "", ENOENT}};
  EXPECT_EQ(FailedSearchLines(empty, d, {}),
            std::vector<std::string>{
                "no serial port to try: this machine lists none (name one with --device or LAGUNOR_PORTS)"});
}

}  // namespace
}  // namespace lagunor::testing
