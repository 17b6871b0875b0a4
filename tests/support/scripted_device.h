#pragma once
// ScriptedDevice: a far end for the virtual serial port that a test programs.
//
// It stands where the instrument would be. It decodes what the program writes
// with its own small decoder (independent of the program's sender and
// receiver), records every packet, control sequence and wake-up it
// recognises, and answers each packet or wake-up with the next answer of its
// script, after that answer's delay. Once the script is used up it asks
// `responder`, and without one it stays silent.
//
//   VirtualHost host;
//   VirtualSerialPort port(host);
//   ScriptedDevice dev(host, port, 1);   // becomes port 1's far end
//   dev.Then(scripted::Nak());           // 1st packet or wake-up: NAK after 2 ms
//   dev.Then(scripted::Cat(scripted::ChipReply({.chip = 0, .chip_count = 2}),
//                          scripted::Ack()), 5);  // 2nd: 'C' then ACK, 5 ms
//   dev.ThenSilence();                   // 3rd: nothing (the program times out)
//   ...run the program...
//   EXPECT_EQ(dev.Packets().size(), 3u);
//   EXPECT_EQ(dev.Packets()[0].Command(), 'Q');
//
// What the decoder understands of the program's byte stream:
// - 0x1B 0x1B is one data byte 0x1B; 0x1B and any other byte is a control
//   sequence, recorded as Heard::Kind::Control (CAN also drops the partial
//   packet, as the instrument does).
// - Data bytes are counted into 72-byte packets; there is no other framing.
// - At a packet boundary, the characters of the wake-up string ("**" unless
//   `wake_string` is changed) are the wake-up, not packet data (the program
//   never starts a packet with 0x2A); a partial wake-up string followed by
//   other data is dropped. Set `wake_string` empty to turn this off.
// Closing the port resets the decoder. Answers are delivered through the
// port, so they are lost if the program has closed it by then.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"

namespace lagunor::testing {

using Bytes = std::vector<std::uint8_t>;
using Payload = std::array<std::uint8_t, 70>;

// Building what the instrument sends.
namespace scripted {

inline constexpr std::uint8_t kEsc = 0x1B;

// CRC-16/XMODEM, written the classic way (top bit tested, then shifted).
inline std::uint16_t Xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// The packet checksum over the 70 payload bytes. The line's checksum is the
// plain remainder of the payload (no zero augmentation), which equals the
// XMODEM value of all but the last two bytes XOR those two bytes.
inline std::uint16_t Checksum(const Payload& p) {
  return static_cast<std::uint16_t>(Xmodem(std::span(p.data(), 68)) ^ (p[68] << 8 | p[69]));
}

// Doubles every 0x1B.
inline Bytes Escape(std::span<const std::uint8_t> raw) {
  Bytes out;
  for (std::uint8_t b : raw) {
    out.push_back(b);
    if (b == kEsc) out.push_back(b);
  }
  return out;
}

// Concatenation of byte strings.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <typename... More>
Bytes Cat(const Bytes& first, const More&... more) {
  return Cat({first, more...});
}

inline Bytes Control(std::uint8_t code) { return {kEsc, code}; }
inline Bytes Ack() { return Control(0x06); }
inline Bytes Nak() { return Control(0x15); }
inline Bytes Bel() { return Control(0x07); }

// The 72 bytes of a packet, unescaped: payload and checksum (high, low).
inline std::array<std::uint8_t, 72> Frame(const Payload& p, std::uint16_t crc) {
  std::array<std::uint8_t, 72> f{};
  std::copy(p.begin(), p.end(), f.begin());
  f[70] = static_cast<std::uint8_t>(crc >> 8);
  f[71] = static_cast<std::uint8_t>(crc & 0xFF);
  return f;
}

// A packet as it goes on the line: escaped, with its checksum.
inline Bytes Packet(const Payload& p) { return Escape(Frame(p, Checksum(p))); }
// The same with a given (for instance wrong) checksum.
inline Bytes PacketWithCrc(const Payload& p, std::uint16_t crc) { return Escape(Frame(p, crc)); }

// 'C': a chip's description.
struct ChipInfo {
  std::uint8_t chip = 0;
  std::uint8_t chip_count = 1;  // used by the program only from chip 0
  std::uint8_t flags = 0;       // bit 0 takes EOT, bit 1 65536 blocks, bit 2 erase units
  std::uint16_t datamap_start = 0;
  std::uint16_t datamap_blocks = 0;
  Bytes erase_units{};          // raw descriptor bytes placed from byte 14 on
};
inline Payload ChipPayload(const ChipInfo& c) {
  Payload p{};
  p[0] = 'C';
  p[1] = c.chip;
  p[2] = c.chip_count;
  p[8] = static_cast<std::uint8_t>(c.datamap_start >> 8);
  p[9] = static_cast<std::uint8_t>(c.datamap_start & 0xFF);
  p[10] = static_cast<std::uint8_t>(c.datamap_blocks >> 8);
  p[11] = static_cast<std::uint8_t>(c.datamap_blocks & 0xFF);
  p[12] = c.flags;
  for (std::size_t i = 0; i < c.erase_units.size() && 14 + i < p.size(); ++i) p[14 + i] = c.erase_units[i];
  return p;
}
inline Bytes ChipReply(const ChipInfo& c) { return Packet(ChipPayload(c)); }

// 'B': one block's 64 bytes.
inline Payload BlockPayload(std::uint8_t chip, std::uint16_t block, std::span<const std::uint8_t> data) {
  Payload p{};
  p[0] = 'B';
  p[1] = chip;
  p[2] = static_cast<std::uint8_t>(block >> 8);
  p[3] = static_cast<std::uint8_t>(block & 0xFF);
  for (std::size_t i = 0; i < data.size() && i < 64; ++i) p[6 + i] = data[i];
  return p;
}
inline Bytes BlockReply(std::uint8_t chip, std::uint16_t block, std::span<const std::uint8_t> data) {
  return Packet(BlockPayload(chip, block, data));
}

// 'E': an error report (four-character code) without the BEL that announces it.
inline Payload ErrorPayload(std::uint8_t reporter, const std::string& code, std::uint8_t concerns) {
  Payload p{};
  p[0] = 'E';
  p[1] = reporter;
  for (std::size_t i = 0; i < 4 && i < code.size(); ++i) p[2 + i] = static_cast<std::uint8_t>(code[i]);
  p[6] = concerns;
  return p;
}
// BEL followed by the 'E' packet, as the instrument reports an error.
inline Bytes ErrorReply(std::uint8_t reporter, const std::string& code, std::uint8_t concerns) {
  return Cat(Bel(), Packet(ErrorPayload(reporter, code, concerns)));
}

}  // namespace scripted

class ScriptedDevice : public VirtualDevice {
 public:
  static constexpr std::int64_t kDefaultDelayMs = 2;

  // What the device recognised in the program's bytes.
  struct Heard {
    enum class Kind { Packet, WakeUp, Control };
    Kind kind = Kind::Packet;
    std::int64_t t_ms = 0;                  // when its last byte arrived
    std::array<std::uint8_t, 72> packet{};  // Packet: unescaped bytes 0..71
    std::size_t wire_bytes = 0;             // Packet: bytes on the line, escapes included
    std::uint8_t code = 0;                  // Control: the code after 0x1B

    std::uint8_t Command() const { return packet[0]; }
    int Chip() const { return packet[1]; }
    int Block() const { return packet[2] * 256 + packet[3]; }
    Payload PayloadBytes() const {
      Payload p{};
      std::copy(packet.begin(), packet.begin() + 70, p.begin());
      return p;
    }
    bool CrcOk() const { return scripted::Checksum(PayloadBytes()) == (packet[70] << 8 | packet[71]); }
  };

  // One delivery of an answer: `bytes` `delay_ms` after the packet or wake-up.
  struct Chunk {
    std::int64_t delay_ms = kDefaultDelayMs;
    Bytes bytes;
  };
  using Answer = std::vector<Chunk>;  // empty: silence

  ScriptedDevice(VirtualHost& host, VirtualSerialPort& port, int number)
      : host_(host), port_(port), number_(number) {
    port_.AddPort(number_, this);
  }

  // The next packet or wake-up is answered with `bytes` after `delay_ms`.
  void Then(Bytes bytes, std::int64_t delay_ms = kDefaultDelayMs) {
    script_.push_back(Answer{Chunk{delay_ms, std::move(bytes)}});
  }
  // The next one is answered in several deliveries (each delay counted from it).
  void Then(Answer answer) { script_.push_back(std::move(answer)); }
  // The next one is not answered.
  void ThenSilence() { script_.push_back(Answer{}); }
  // The next `n` are answered alike.
  void Repeat(int n, const Bytes& bytes, std::int64_t delay_ms = kDefaultDelayMs) {
    for (int i = 0; i < n; ++i) Then(bytes, delay_ms);
  }
  std::size_t ScriptLeft() const { return script_.size(); }

  // Answers once the script is used up (for packets and wake-ups alike).
  std::function<Answer(const Heard&)> responder;

  // Unsolicited bytes: now, or at an absolute virtual time.
  void SendNow(const Bytes& bytes) { port_.Deliver(number_, bytes); }
  void SendAtMs(std::int64_t t_ms, Bytes bytes) { port_.DeliverAtMs(number_, t_ms, std::move(bytes)); }

  // Everything recognised, in order.
  const std::vector<Heard>& Log() const { return log_; }
  std::vector<Heard> Packets() const { return Only(Heard::Kind::Packet); }
  std::vector<Heard> WakeUps() const { return Only(Heard::Kind::WakeUp); }
  std::vector<Heard> Controls() const { return Only(Heard::Kind::Control); }
  void ClearLog() { log_.clear(); }

  std::string wake_string = "**";

  // VirtualDevice.
  void OnHostBytes(const std::uint8_t* data, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) Decode(data[i]);
  }
  void OnHostOpen(bool open) override {
    (void)open;
    esc_ = false;
    partial_.clear();
    partial_wire_ = 0;
    wake_matched_ = 0;
  }

 private:
  std::vector<Heard> Only(enum Heard::Kind kind) const {
    std::vector<Heard> out;
    for (const auto& h : log_)
      if (h.kind == kind) out.push_back(h);
    return out;
  }

  void Decode(std::uint8_t b) {
    if (esc_) {
      esc_ = false;
      if (b == scripted::kEsc) {
        Data(b, 2);
        return;
      }
      Heard h;
      h.kind = Heard::Kind::Control;
      h.t_ms = host_.NowMs();
      h.code = b;
      log_.push_back(h);
      if (b == 0x18) {  // CAN: drop the partial packet
        partial_.clear();
        partial_wire_ = 0;
      }
      return;
    }
    if (b == scripted::kEsc) {
      esc_ = true;
      return;
    }
    if (partial_.empty() && wake_matched_ < wake_string.size() &&
        b == static_cast<std::uint8_t>(wake_string[wake_matched_])) {
      if (++wake_matched_ == wake_string.size()) {
        wake_matched_ = 0;
        Heard h;
        h.kind = Heard::Kind::WakeUp;
        h.t_ms = host_.NowMs();
        log_.push_back(h);
        Respond(log_.back());
      }
      return;
    }
    wake_matched_ = 0;
    Data(b, 1);
  }

  void Data(std::uint8_t b, std::size_t wire) {
    partial_.push_back(b);
    partial_wire_ += wire;
    if (partial_.size() < 72) return;
    Heard h;
    h.kind = Heard::Kind::Packet;
    h.t_ms = host_.NowMs();
    std::copy(partial_.begin(), partial_.end(), h.packet.begin());
    h.wire_bytes = partial_wire_;
    partial_.clear();
    partial_wire_ = 0;
    log_.push_back(h);
    Respond(log_.back());
  }

  void Respond(Heard h) {  // a copy: a responder may touch the log
    Answer answer;
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    } else if (responder) {
      answer = responder(h);
    }
    for (auto& chunk : answer) {
      if (chunk.bytes.empty()) continue;
      host_.ScheduleInUs(chunk.delay_ms * 1000,
                         [&port = port_, number = number_, bytes = std::move(chunk.bytes)] {
                           port.Deliver(number, bytes);
                         });
    }
  }

  VirtualHost& host_;
  VirtualSerialPort& port_;
  int number_;
  std::deque<Answer> script_;
  std::vector<Heard> log_;
  bool esc_ = false;
  Bytes partial_;
  std::size_t partial_wire_ = 0;
  std::size_t wake_matched_ = 0;
};

}  // namespace lagunor::testing
