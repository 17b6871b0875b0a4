#include "host/qt/qt_serial_port.h"

#include <QByteArray>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

#include "host/device_lock.h"

namespace lagunor {
namespace {

std::vector<std::string> SplitPaths(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Natural order: runs of digits compare by value, everything else by byte.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      std::size_t is = i, js = j;  // skip leading zeros
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      if (ie - is != je - js) return ie - is < je - js;
      const int c = a.compare(is, ie - is, b, js, je - js);
      if (c != 0) return c < 0;
      i = ie;
      j = je;
      continue;
    }
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal by value ("01" vs "1"): keep a total order
}

// Asks a Linux serial driver to pass each received byte on at once instead of
// holding it for a latency timer (USB adapters hold it up to 16 ms). Drivers
// that know no such mode (pseudo-terminals among them) refuse; that is fine.
void RequestLowLatency(QSerialPort& port) {
#ifdef __linux__
  const int fd = static_cast<int>(port.handle());
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return;
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) return;
  info.flags |= ASYNC_LOW_LATENCY;
  (void)::ioctl(fd, TIOCSSERIAL, &info);
#else
  (void)port;
#endif
}

// The errno value behind a refused QSerialPort::open of `path`.
int OpenErrorOf(const std::string& path, QSerialPort::SerialPortError error) {
  if (error == QSerialPort::DeviceNotFoundError) return ENOENT;
#ifdef Q_OS_UNIX
  // QSerialPort reports EACCES and EBUSY alike: ask the system once more.
  // Non-blocking and without becoming the controlling terminal, as
  // QSerialPort opens it; closed again at once.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  if (!terminal) return ENOTTY;
  if (error == QSerialPort::PermissionError) return EBUSY;  // QSerialPort's lock file: held elsewhere
  return EIO;
#else
  (void)path;
  switch (error) {
    case QSerialPort::PermissionError: return EACCES;
    case QSerialPort::UnsupportedOperationError: return ENOTTY;
    default: return EIO;
  }
#endif
}

}  // namespace

QtSerialPort::QtSerialPort(std::vector<std::string> devices)
    : devices_(std::move(devices)), port_(std::make_unique<QSerialPort>()) {
  device_lock_ = std::make_unique<DeviceLock>();
  QObject::connect(port_.get(), &QSerialPort::readyRead, [this] { OnReadyRead(); });
  QObject::connect(port_.get(), &QSerialPort::errorOccurred,
                   [this](QSerialPort::SerialPortError error) { OnError(error); });
}

QtSerialPort::~QtSerialPort() { Close(); }

void QtSerialPort::Close() {
  if (port_->isOpen()) port_->close();
  device_lock_->Release();
}

std::vector<std::string> QtSerialPort::DefaultPortTable() {
  if (const char* env = std::getenv(kPortsVariable); env != nullptr && *env != '\0') {
    return SplitPaths(env);
  }
  std::vector<std::string> table;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    table.push_back(info.systemLocation().toStdString());
  }
  SortPortTable(table);
  return table;
}

void QtSerialPort::SortPortTable(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end(), NaturalLess);
}

QtSerialPort::TableSource QtSerialPort::PortTableSource() const {
  if (!devices_.empty()) return TableSource::Devices;
  if (const char* env = std::getenv(kPortsVariable); env != nullptr && *env != '\0') return TableSource::Environment;
  return TableSource::Machine;
}

std::vector<QtSerialPort::DeviceDetails> QtSerialPort::Details(const std::vector<std::string>& paths) {
  std::vector<DeviceDetails> out(paths.size());
  if (paths.empty()) return out;
  const QList<QSerialPortInfo> machine = QSerialPortInfo::availablePorts();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // By the device itself, so that a link (/dev/serial/by-id/...) finds it too.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(paths[i], ec);
    const QString wanted = QString::fromStdString(ec ? paths[i] : real.string());
    for (const QSerialPortInfo& info : machine) {
      if (info.systemLocation() != wanted) continue;
      DeviceDetails& d = out[i];
      d.Description = info.description().toStdString();
      d.Manufacturer = info.manufacturer().toStdString();
      d.SerialNumber = info.serialNumber().toStdString();
      if (info.hasVendorIdentifier()) d.VendorId = info.vendorIdentifier();
      if (info.hasProductIdentifier()) d.ProductId = info.productIdentifier();
      break;
    }
  }
  return out;
}

std::vector<std::string> QtSerialPort::PortTable() const {
  if (!devices_.empty()) return devices_;
  if (const char* env = std::getenv(kPortsVariable); env != nullptr && *env != '\0') return SplitPaths(env);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (cached_at_ms_ < 0 || now - cached_at_ms_ >= kTableCacheMs || now < cached_at_ms_) {
    cached_table_ = DefaultPortTable();
    cached_at_ms_ = now;
  }
  return cached_table_;
}

std::string QtSerialPort::Describe(int port) const {
  if (port < 1 || port > kMaxPort) return {};
  if (port == held_port_) return held_path_;
  const std::vector<std::string> table = PortTable();
  if (static_cast<std::size_t>(port) > table.size()) return {};
  return table[static_cast<std::size_t>(port) - 1];
}

bool QtSerialPort::SetCommPort(int port) {
  if (port_->isOpen() || port < 1 || port > kMaxPort) return false;
  if (port != held_port_) {
    // Another port number: its device is looked up afresh at the next open.
    held_port_ = 0;
    held_path_.clear();
  }
  comm_port_ = port;
  return true;
}

bool QtSerialPort::PortOpen() const { return port_->isOpen(); }

bool QtSerialPort::SetPortOpen(bool open) {
  if (!open) {
    Close();  // the device too, should the port have closed by itself
    return true;
  }
  if (port_->isOpen()) return true;
  return Open();
}

bool QtSerialPort::Open() {
  const std::string path = Describe(comm_port_);
  if (path.empty()) {
    last_open_error_ = ENOENT;  // beyond the table: no such port
    return false;
  }
  port_->setPortName(QString::fromStdString(path));
  port_->setBaudRate(QSerialPort::Baud115200);
  port_->setDataBits(QSerialPort::Data8);
  port_->setParity(QSerialPort::NoParity);
  port_->setStopBits(QSerialPort::OneStop);
  port_->setFlowControl(QSerialPort::NoFlowControl);
  port_->clearError();
#ifdef __linux__
  // The device, not the path, is what one program at a time may hold:
  // refused before it is opened, so not a byte goes out.
  if (const int held = device_lock_->Acquire(path); held != 0) {
    last_open_error_ = held;
    return false;
  }
#endif
  if (!port_->open(QIODevice::ReadWrite)) {
    last_open_error_ = OpenErrorOf(path, port_->error());
    Close();
    return false;
  }
#ifdef __linux__
  // No other open of the device while this one lasts (root passes through
  // this; the device lock stops root too).
  (void)::ioctl(static_cast<int>(port_->handle()), TIOCEXCL);
#endif
  last_open_error_ = 0;
  held_port_ = comm_port_;
  held_path_ = path;
  ++opens_;
  RequestLowLatency(*port_);
  return true;
}

bool QtSerialPort::Output(const std::uint8_t* data, std::size_t n) {
  if (!port_->isOpen()) return false;
  if (n == 0) return true;
  // QSerialPort only queues writes: they would leave when the event loop next
  // runs, and queuing switches its write notifier on and off again, which
  // costs the event loop extra rounds per packet. So while nothing of ours
  // is queued, hand the bytes to the driver directly.
  std::size_t done = 0;
#ifdef Q_OS_UNIX
  if (port_->bytesToWrite() == 0) {
    const int fd = static_cast<int>(port_->handle());
    while (done < n) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w == 0 || errno == EAGAIN) {
        break;  // the driver is full: queue the rest
      } else {
        return false;
      }
    }
  }
#endif
  if (done == n) return true;
  // What the driver cannot take yet waits in the port and leaves, in order,
  // from the event loop as the driver makes room.
  const auto rest = static_cast<qint64>(n - done);
  if (port_->write(reinterpret_cast<const char*>(data + done), rest) != rest) return false;
#ifndef Q_OS_UNIX
  port_->flush();
#endif
  return true;
}

std::size_t QtSerialPort::InBufferCount() {
  if (!port_->isOpen()) return 0;
  return static_cast<std::size_t>(port_->bytesAvailable());
}

std::vector<std::uint8_t> QtSerialPort::Input() {
  if (!port_->isOpen()) return {};
  const QByteArray bytes = port_->readAll();
  bytes_taken_ += static_cast<std::uint64_t>(bytes.size());
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void QtSerialPort::OnError(int error) {
  // A device that went away (an unplugged adapter, a pseudo-terminal whose
  // far end closed) stays readable for ever: reads return nothing or fail,
  // and QSerialPort keeps listening, so every wait would wake at once. Close
  // the port: the link then sees it closed, as after a pulled cable.
  bool gone = error == QSerialPort::ResourceError;
#ifdef Q_OS_UNIX
  if (error == QSerialPort::ReadError && port_->isOpen()) {
    pollfd p{static_cast<int>(port_->handle()), POLLIN, 0};
    gone = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
#endif
  if (!gone) return;
  // Not from inside QSerialPort's own notification: at the next event round,
  // and only if the port has not been closed and opened again meanwhile.
  const std::uint64_t open_number = opens_;
  QMetaObject::invokeMethod(
      port_.get(),
      [this, open_number] {
        if (opens_ == open_number) Close();
      },
      Qt::QueuedConnection);
}

void QtSerialPort::OnReadyRead() {
  // QSerialPort does not announce bytes that arrive while a handler of its
  // runs (a wait inside the handler lets it read more): call the handler
  // again as long as it keeps taking bytes and more are waiting.
  while (handler_) {
    const std::uint64_t before = bytes_taken_;
    const std::function<void()> handler = handler_;  // it may replace itself
    handler();
    if (bytes_taken_ == before || !port_->isOpen() || port_->bytesAvailable() == 0) return;
  }
}

}  // namespace lagunor
