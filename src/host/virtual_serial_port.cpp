/*
 * Keeps a table of numbered virtual ports, each with an optional far-end device, an errno that
 * refuses opens, and open and close counters. Opening checks the entry, empties the input queue
 * and tells the device. Output is recorded if enabled and handed to the device at once. Bytes from
 * Deliver queue up, and the receive handler is scheduled on the host instead of called directly.
 * Input drains the queue.
 */
#include "host/virtual_serial_port.h"

#include <cerrno>

namespace lagunor {

void VirtualSerialPort::AddPort(int number, VirtualDevice* device) {
  ports_[number].Device = device;
}

void VirtualSerialPort::RemovePort(int number) {
  // Removing the open port closes it quietly: no close is counted and the device is not told,
  // since its entry is erased.
  if (open_ && comm_port_ == number) {
    open_ = false;
    in_.clear();
  }
  ports_.erase(number);
}

// Clearing busy sets the error to 0, which also lifts any other error set by SetOpenError.
void VirtualSerialPort::SetBusy(int number, bool busy) { SetOpenError(number, busy ? EBUSY : 0); }

void VirtualSerialPort::SetOpenError(int number, int error) { ports_[number].OpenError = error; }

bool VirtualSerialPort::SetCommPort(int port) {
  if (open_) return false;
  comm_port_ = port;
  return true;
}

bool VirtualSerialPort::SetPortOpen(bool open) {
  // Opening an open port or closing a closed one succeeds without touching counters or the device.
  if (open == open_) return true;
  auto it = ports_.find(comm_port_);
  if (open) {
    if (it == ports_.end() || it->second.OpenError != 0) {
      last_open_error_ = it == ports_.end() ? ENOENT : it->second.OpenError;
      return false;
    }
    last_open_error_ = 0;
    open_ = true;
    in_.clear();
    ++it->second.Opens;
    if (it->second.Device) it->second.Device->OnHostOpen(true);
    return true;
  }
  open_ = false;
  in_.clear();
  if (it != ports_.end()) {
    ++it->second.Closes;
    if (it->second.Device) it->second.Device->OnHostOpen(false);
  }
  return true;
}

bool VirtualSerialPort::Output(const std::uint8_t* data, std::size_t n) {
  if (!open_) return false;
  if (record_writes_) writes_.push_back(Write{host_.NowMs(), comm_port_, std::vector<std::uint8_t>(data, data + n)});
  auto it = ports_.find(comm_port_);
  if (it != ports_.end() && it->second.Device) it->second.Device->OnHostBytes(data, n);
  return true;
}

std::vector<std::uint8_t> VirtualSerialPort::Input() {
  std::vector<std::uint8_t> out(in_.begin(), in_.end());
  in_.clear();
  return out;
}

void VirtualSerialPort::Deliver(int number, const std::uint8_t* data, std::size_t n) {
  if (!open_ || comm_port_ != number || n == 0) return;
  in_.insert(in_.end(), data, data + n);
  // Several deliveries before the next yield share one notification; e.g. three Deliver calls run
  // the handler once, with all bytes queued.
  if (notify_scheduled_) return;
  notify_scheduled_ = true;
  host_.ScheduleInUs(0, [this] {
    notify_scheduled_ = false;
    // The port may have closed since scheduling, which empties in_, so the handler is skipped
    // then.
    if (handler_ && !in_.empty()) handler_();
  });
}

void VirtualSerialPort::DeliverAtMs(int number, std::int64_t t_ms, std::vector<std::uint8_t> data) {
  // Whether the port is open is checked when the event runs, not now.
  host_.ScheduleAtUs(t_ms * 1000, [this, number, d = std::move(data)] { Deliver(number, d); });
}

std::vector<std::uint8_t> VirtualSerialPort::WrittenBytes(int number) const {
  std::vector<std::uint8_t> out;
  for (const auto& w : writes_)
    if (w.Port == number) out.insert(out.end(), w.Bytes.begin(), w.Bytes.end());
  return out;
}

int VirtualSerialPort::OpenCount(int number) const {
  auto it = ports_.find(number);
  return it == ports_.end() ? 0 : it->second.Opens;
}

int VirtualSerialPort::CloseCount(int number) const {
  auto it = ports_.find(number);
  return it == ports_.end() ? 0 : it->second.Closes;
}

std::string VirtualSerialPort::Describe(int port) const {
  // A port that was never added is no port at all: nothing to name.
  if (ports_.find(port) == ports_.end()) return {};
  return "virtual:" + std::to_string(port);
}

}  // namespace lagunor
