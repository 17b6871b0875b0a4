#pragma once
// One program per serial device, whatever path it is opened by. A device has
// many names (/dev/ttyUSB0, /dev/serial/by-id/usb-..., a link of one's own),
// and locks kept by name (QSerialPort's lock files) or the terminal's own
// exclusive mode (TIOCEXCL, which root passes through) do not keep a second
// program off it. This lock is kept by the device itself: its device number
// (major and minor), in a folder every user can write (/run/lock, else
// /var/lock, else the temporary folder). It is an flock(2) lock on the file
// "lagunor-update-<major>-<minor>.lock", held as long as the port is open
// and gone with its process, however that ends; the file names the process
// that holds it and the path it opened the device by.
#include <optional>
#include <string>

namespace lagunor {

// Who holds a device's lock.
struct DeviceHolder {
  int Pid = 0;
  std::string Name;  // the process's program name, where it can be seen
  std::string Path;  // the path it opened the device by
};

class DeviceLock {
 public:
  DeviceLock() = default;
  ~DeviceLock() { Release(); }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  // Takes the lock of the device `path` names, releasing any held before: 0,
  // or EBUSY when another open of the device holds it (in this process or
  // another). A path that names no device (a file, nothing) and a machine
  // where no lock folder can be used take no lock and give 0: the open that
  // follows then says what it says.
  int Acquire(const std::string& path);
  void Release();
  bool Held() const { return fd_ >= 0; }

  // Who holds the lock of the device `path` names; nothing when nobody does
  // (or the device or its lock cannot be looked at). `proc_root`: where the
  // process file system is mounted, for the holder's name.
  static std::optional<DeviceHolder> Holder(const std::string& path, const std::string& proc_root = "/proc");

  // The lock file of the device `path` names; empty when it names no device
  // or no lock folder can be used.
  static std::string LockFile(const std::string& path);

 private:
  int fd_ = -1;
};

// The program name of process `pid` as `proc_root` shows it: its command name
// (comm), completed from its command line where the system cut it short.
std::string ProcessName(int pid, const std::string& proc_root = "/proc");

}  // namespace lagunor
