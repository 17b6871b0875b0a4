/*
 * Wraps a serial port so that every open, close, write and read is logged to a stream with a
 * timestamp counted from construction, while the calls and their results pass through unchanged.
 * Written and read bytes both go through Trace, which undoes the escaping and names control codes.
 * For a direction whose collect flag is set, Trace also gathers the unescaped bytes into 72-byte
 * packets, and DecodePacket turns each one into a readable line with a checksum verdict. Each
 * direction keeps its own escape and packet state. A successful open resets that state, and
 * received bytes are gathered only after a write of at least 72 bytes.
 */
#include "link/trace_port.h"

#include <cstdio>
#include <cstring>

#include "link/hex.h"
#include "link/link_state.h"

namespace lagunor {

namespace {

// Names only the four codes listed; any other code, EOT included, returns null, and Trace then
// prints its hex followed by a question mark.
const char* ControlName(std::uint8_t code) {
  switch (code) {
    case wire::kAck: return "ACK";
    case wire::kNak: return "NAK";
    case wire::kBel: return "BEL";
    case wire::kCan: return "CAN";
    default: return nullptr;
  }
}

std::string Hex2(std::uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

}  // namespace

TracePort::TracePort(SerialPort& inner, Host& host, std::ostream& out)
    : inner_(inner), host_(host), out_(out), origin_ms_(host.NowMs()) {}

// Prints seconds and then milliseconds after a dot, with the seconds padded to eight places; for
// example, 12345 ms prints as "      12.345".
std::string TracePort::Stamp() {
  char buf[32];
  const std::int64_t t = host_.NowMs() - origin_ms_;
  std::snprintf(buf, sizeof buf, "%8lld.%03lld", static_cast<long long>(t / 1000),
                static_cast<long long>(t % 1000));
  return buf;
}

bool TracePort::SetPortOpen(bool open) {
  const bool ok = inner_.SetPortOpen(open);
  out_ << Stamp() << " -- " << (open ? "open" : "close") << " port " << inner_.CommPort();
  const std::string what = inner_.Describe(inner_.CommPort());
  if (!what.empty()) out_ << " (" << what << ")";
  if (!ok) {
    out_ << " FAILED";
    // The errno reason is added only for a failed open that left a code; a failed close prints
    // just FAILED.
    if (const int error = inner_.LastOpenError(); open && error != 0) out_ << ": " << std::strerror(error);
  }
  out_ << '\n';
  // After a successful open, both directions start afresh and incoming bytes are not gathered
  // until a packet is written, so bytes from before the open cannot be glued onto the next packet.
  if (open && ok) {
    tx_.escape = rx_.escape = false;
    tx_.packet.clear();
    rx_.packet.clear();
    rx_.collect = false;
  }
  out_.flush();
  return ok;
}

bool TracePort::Output(const std::uint8_t* data, std::size_t n) {
  const bool ok = inner_.Output(data, n);
  // A new request: whatever was collected on the way in was not a reply to
  // it. Packets leave in one write each; single bytes (the wake-up string,
  // control sequences) are never the start of one.
  rx_.packet.clear();
  tx_.packet.clear();
  // The bytes are traced whether or not the inner port accepted them.
  Trace(tx_, data, n);
  // Replies are only looked for once the program has sent a packet: before
  // that the instrument's idle text would be cut into bogus packets.
  if (n >= static_cast<std::size_t>(wire::kPacketSize)) rx_.collect = true;
  return ok;
}

std::vector<std::uint8_t> TracePort::Input() {
  std::vector<std::uint8_t> bytes = inner_.Input();
  Trace(rx_, bytes.data(), bytes.size());
  return bytes;
}

void TracePort::Trace(Direction& d, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  std::string hex;
  std::vector<std::string> packets;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    if (!hex.empty()) hex += ' ';
    if (!d.escape && b == wire::kEsc) {
      d.escape = true;
      hex += "1B";
      continue;
    }
    // An escaped ESC (1B 1B) shows both bytes in the hex but falls through here as one data byte
    // for the packet.
    if (d.escape) {
      d.escape = false;
      if (b != wire::kEsc) {
        const char* name = ControlName(b);
        hex += name ? std::string("<") + name + ">" : "<" + Hex2(b) + "?>";
        d.packet.clear();  // a control sequence never sits inside a packet we can decode
        continue;
      }
    }
    hex += Hex2(b);
    if (!d.collect) continue;
    d.packet.push_back(b);
    // Packets are cut by count alone: 72 unescaped bytes since the last clear, whatever the first
    // byte is.
    if (d.packet.size() == static_cast<std::size_t>(wire::kPacketSize)) {
      packets.push_back(DecodePacket(d.packet.data()));
      d.packet.clear();
    }
  }
  out_ << Stamp() << ' ' << d.name << ' ' << hex << '\n';
  for (const auto& p : packets) out_ << Stamp() << ' ' << d.name << " packet " << p << '\n';
  out_.flush();
}

std::string TracePort::DecodePacket(const std::uint8_t* p) {
  // Bytes 2 and 3 are the block number, high byte first; for example, 0x01 0x02 gives 258. It is
  // printed only for R, W and B.
  const unsigned block = p[2] * 256u + p[3];
  std::string s;
  switch (p[0]) {
    case wire::kQuery: s = "Q chip " + std::to_string(p[1]); break;
    case wire::kRead: s = "R chip " + std::to_string(p[1]) + " block " + std::to_string(block); break;
    case wire::kWrite: s = "W chip " + std::to_string(p[1]) + " block " + std::to_string(block); break;
    case wire::kEot: s = "EOT chip " + std::to_string(p[1]); break;
    case wire::kChipReply:
      s = "C chip " + std::to_string(p[1]) + " chips " + std::to_string(p[2]) + " datamap " +
          std::to_string(p[8] * 256u + p[9]) + "+" + std::to_string(p[10] * 256u + p[11]) + " flags " + Hex2(p[12]);
      break;
    case wire::kBlockReply: s = "B chip " + std::to_string(p[1]) + " block " + std::to_string(block); break;
    case wire::kErrorReply: {
      std::string code;
      for (int i = 2; i < 6; ++i) code += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
      s = "E chip " + std::to_string(p[1]) + " " + code + " about chip " + std::to_string(p[6]);
      break;
    }
    default: s = "unknown " + Hex2(p[0]); break;
  }
  const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(p, wire::kPayloadSize));
  // The checksum is bytes 70 and 71, high byte first, compared with the checksum computed over
  // bytes 0..69.
  const bool ok = crc == p[70] * 256u + p[71];
  return s + (ok ? " (checksum ok)" : " (checksum BAD)");
}

}  // namespace lagunor
