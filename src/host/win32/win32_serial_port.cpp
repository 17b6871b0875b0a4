#include "host/win32/win32_serial_port.h"

#include <cerrno>

#include <algorithm>
#include <cctype>

#include "host/win32/win32_host.h"
#include "platform/windows_text.h"

namespace lagunor {

namespace {

// "COM" followed by 1 to 3 digits, any case.
bool IsComName(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return false;
  for (int i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  }
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

Win32SerialPort::Win32SerialPort(Win32Host& host, std::vector<std::string> devices)
    : host_(host), devices_(std::move(devices)) {
  read_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  write_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Win32SerialPort::~Win32SerialPort() {
  Close();
  if (read_event_) CloseHandle(read_event_);
  if (write_event_) CloseHandle(write_event_);
}

std::string Win32SerialPort::DevicePath(const std::string& name) {
  if (IsComName(name)) return "\\\\.\\COM" + name.substr(3);
  return name;
}

std::string Win32SerialPort::Describe(int port) const {
  if (port < 1 || port > kMaxPort) return {};
  if (devices_.empty()) return "COM" + std::to_string(port);
  if (static_cast<std::size_t>(port) > devices_.size()) return {};
  return devices_[static_cast<std::size_t>(port) - 1];
}

bool Win32SerialPort::SetCommPort(int port) {
  if (PortOpen() || port < 1 || port > kMaxPort) return false;
  comm_port_ = port;
  return true;
}

bool Win32SerialPort::SetPortOpen(bool open) {
  if (open == PortOpen()) return true;
  if (!open) {
    Close();
    return true;
  }
  return Open();
}

namespace {

// The errno value that says the same as a system error of CreateFile.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EBUSY;  // another program holds the port
    default: return EIO;
  }
}

}  // namespace

bool Win32SerialPort::Open() {
  const std::string name = Describe(comm_port_);
  open_errno_ = ENOENT;
  if (name.empty()) return false;
  open_errno_ = EIO;
  if (!read_event_ || !write_event_) return false;
  const std::string path = DevicePath(name);
  // No sharing: a port another program holds cannot be opened.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    open_errno_ = ErrnoOf(err);
    // A folder cannot be opened this way either: it is no port, not one in use.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) open_errno_ = ENOTTY;
    last_error_ = path + ": " + SystemText(err);
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts{};
  // Reads: complete with the first byte, or empty after kReadTimeoutMs.
  // Writes: no time-out (there is no flow control to stop them).
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  bool ok = GetCommState(h, &dcb) != 0;
  if (ok) {
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    ok = SetCommState(h, &dcb) != 0 && SetCommTimeouts(h, &timeouts) != 0;
  }
  if (!ok) {
    open_errno_ = ENOTTY;  // not a serial port
    last_error_ = path + ": " + SystemText(GetLastError());
    CloseHandle(h);
    return false;
  }
  SetupComm(h, 4096, 4096);  // a request; drivers may keep their own sizes
  PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
  handle_ = h;
  rx_.clear();
  host_.AddHandle(read_event_, [this] { OnReadEvent(); });
  if (!ArmRead()) {
    Lost();
    last_error_ = path + ": the first read failed";
    return false;
  }
  open_errno_ = 0;
  return true;
}

void Win32SerialPort::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  host_.RemoveHandle(read_event_);
  if (read_pending_) {
    CancelIoEx(handle_, &read_ov_);
    DWORD n = 0;
    GetOverlappedResult(handle_, &read_ov_, &n, TRUE);  // the cancelled read must end before its buffer goes
    read_pending_ = false;
  }
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  ResetEvent(read_event_);
  rx_.clear();
}

void Win32SerialPort::Lost() { Close(); }

bool Win32SerialPort::ArmRead() {
  while (handle_ != INVALID_HANDLE_VALUE && !read_pending_) {
    read_ov_ = OVERLAPPED{};
    read_ov_.hEvent = read_event_;
    ResetEvent(read_event_);
    DWORD n = 0;
    if (ReadFile(handle_, &read_byte_, 1, &n, &read_ov_)) {
      // Completed at once: the byte (if any) is the next one in order.
      if (n == 1) {
        rx_.push_back(read_byte_);
        continue;
      }
      SetEvent(read_event_);  // an empty completion: issue it again at the next round
      return true;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      read_pending_ = true;
      return true;
    }
    if (err == ERROR_TIMEOUT) {
      SetEvent(read_event_);
      return true;
    }
    return false;
  }
  return handle_ != INVALID_HANDLE_VALUE;
}

bool Win32SerialPort::Collect() {
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  if (read_pending_) {
    DWORD n = 0;
    if (GetOverlappedResult(handle_, &read_ov_, &n, FALSE)) {
      read_pending_ = false;
      if (n == 1) rx_.push_back(read_byte_);
    } else {
      const DWORD err = GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return true;  // still waiting: nothing arrived
      read_pending_ = false;
      if (err != ERROR_TIMEOUT) {
        Lost();
        return false;
      }
    }
  }
  // Whatever else the driver holds, in one read (it does not wait: the bytes
  // are there).
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(handle_, &errors, &stat)) {
    Lost();
    return false;
  }
  if (stat.cbInQue > 0) {
    std::vector<std::uint8_t> chunk(stat.cbInQue);
    OVERLAPPED ov{};
    ov.hEvent = write_event_;  // not in use while this thread is here
    ResetEvent(write_event_);
    DWORD n = 0;
    BOOL ok = ReadFile(handle_, chunk.data(), static_cast<DWORD>(chunk.size()), &n, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle_, &ov, &n, TRUE);
    if (!ok && GetLastError() != ERROR_TIMEOUT) {
      Lost();
      return false;
    }
    rx_.insert(rx_.end(), chunk.begin(), chunk.begin() + n);
  }
  if (!ArmRead()) {
    Lost();
    return false;
  }
  return true;
}

void Win32SerialPort::OnReadEvent() {
  if (!Collect()) return;
  if (rx_.empty()) return;  // an empty time-out: nothing to tell
  if (handler_) {
    const std::function<void()> handler = handler_;  // it may replace itself
    handler();
  }
}

bool Win32SerialPort::Output(const std::uint8_t* data, std::size_t n) {
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  if (n == 0) return true;
  OVERLAPPED ov{};
  ov.hEvent = write_event_;
  ResetEvent(write_event_);
  DWORD done = 0;
  BOOL ok = WriteFile(handle_, data, static_cast<DWORD>(n), &done, &ov);
  // Without flow control a write only waits for the line: 72 bytes at
  // 115200 baud take about 6 ms.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle_, &ov, &done, TRUE);
  if (!ok || done != n) {
    Lost();
    return false;
  }
  return true;
}

std::size_t Win32SerialPort::InBufferCount() {
  if (handle_ == INVALID_HANDLE_VALUE) return 0;
  if (!Collect()) return 0;
  return rx_.size();
}

std::vector<std::uint8_t> Win32SerialPort::Input() {
  if (handle_ == INVALID_HANDLE_VALUE) return {};
  Collect();
  std::vector<std::uint8_t> out;
  out.swap(rx_);
  return out;
}

}  // namespace lagunor
