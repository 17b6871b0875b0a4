/*
 * Simulates the instrument at the far end of a serial line, driven by an Env that supplies the
 * clock, timers and transmission. Received bytes are stamped with their arrival time at line speed
 * and queued. PumpRx hands them to Consume in order, moving a state machine through idle (periodic
 * idle text, waiting for two '*'), session (escaped fixed-size packets answered by OnPacket) and
 * restarting. Replies go through Send, which queues them for when the line is free; FlushTx passes
 * them to the environment once due. Each configured fault owns a random stream drawn at fixed
 * points, so one seed replays the same run.
 */
#include "sim/instrument.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace lagunor::sim {
namespace {

// Each byte takes ten bit times on the line; at 115200 baud that is about 86.8 us.
constexpr std::int64_t kBitsPerByte = 10;
constexpr std::int64_t kUsPerSecond = 1000000;

// Control codes the receiving program knows; a stray code is none of them.
constexpr std::uint8_t kStrayCodes[] = {0x01, 0x02, 0x03, 0x05, 0x08, 0x11, 0x13, 0x1A, 0x3F, 0x7F};

// The top 53 bits of one draw, scaled by 2^-53, give a double in [0, 1).
double Uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

std::string Hex(const Block& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * b.size());
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Builds the comma-separated fault list of a log entry.
void AddFault(std::string& faults, const char* name) {
  if (!faults.empty()) faults += ",";
  faults += name;
}

}  // namespace

// An invalid configuration throws before any flash is built. timing_rng_ and aux_rng_ are seeded
// differently from the same seed, so their streams differ.
Instrument::Instrument(Env& env, Config config)
    : env_(env), config_(std::move(config)), timing_rng_(config_.Seed) {
  const std::string error = Validate(config_);
  if (!error.empty()) throw std::invalid_argument("lagunor-sim configuration: " + error);
  flash_ = BuildFlash(config_);
  InstallFaults();
  aux_rng_.seed(config_.Seed ^ 0x5DEECE66Dull);
}

void Instrument::InstallFaults() {
  silent_ = false;
  silent_after_writes_ = -1;
  faults_.clear();
  // The first set keeps the streams it always had; each change moves on.
  const std::uint64_t base = config_.Seed * 0x9E3779B97F4A7C15ull + fault_changes_ * 0xD1B54A32D192ED03ull;
  // Each fault's stream is base plus its 1-based position, so appending a fault leaves the draws
  // of the faults before it unchanged.
  std::uint64_t i = 0;
  for (const Fault& f : config_.Faults) {
    ++i;
    if (f.Mode == FaultMode::kSilent) silent_ = true;
    if (f.Mode == FaultMode::kSilentAfterWrites) {
      // Several silent-after-writes faults combine to the smallest count; -1 means there is none.
      silent_after_writes_ = silent_after_writes_ < 0 ? f.N : std::min(silent_after_writes_, f.N);
    }
    faults_.push_back(FaultState{f, std::mt19937_64(base + i)});
  }
}

// The new list is validated first, so an error leaves the old faults and their streams in place.
// If enough writes have already been done for a silent-after-writes fault, the instrument unplugs
// at once.
std::string Instrument::SetFaults(std::vector<Fault> faults) {
  Config changed = config_;
  changed.Faults = std::move(faults);
  if (std::string error = Validate(changed); !error.empty()) return error;
  config_.Faults = std::move(changed.Faults);
  ++fault_changes_;
  InstallFaults();
  if (silent_after_writes_ >= 0 && writes_done_ >= silent_after_writes_) Unplug();
  return "";
}

Instrument::~Instrument() {
  // Pending environment timers are cancelled, because their callbacks capture this.
  for (const auto& t : timers_) env_.Cancel(t.second);
}

// ---- time and timers ------------------------------------------------------

std::int64_t Instrument::Now() const { return logical_us_ >= 0 ? logical_us_ : env_.NowUs(); }

// Timers are keyed by a counter so that CancelTimer can find them. While the callback runs,
// logical_us_ pins Now() to the scheduled time, or to the environment's time if that is earlier,
// and is restored afterwards.
std::uint64_t Instrument::Schedule(std::int64_t t_us, std::function<void()> fn) {
  const std::uint64_t key = next_key_++;
  timers_[key] = env_.At(t_us, [this, key, t_us, fn = std::move(fn)] {
    timers_.erase(key);
    // Act at the intended time even when the environment runs us late.
    const std::int64_t saved = logical_us_;
    logical_us_ = std::min(t_us, env_.NowUs());
    fn();
    logical_us_ = saved;
  });
  return key;
}

// Key 0 means no timer; resetting the key to 0 makes a second cancel harmless.
void Instrument::CancelTimer(std::uint64_t& key) {
  if (key == 0) return;
  auto it = timers_.find(key);
  if (it != timers_.end()) {
    env_.Cancel(it->second);
    timers_.erase(it);
  }
  key = 0;
}

Instrument::LineTime Instrument::LineStart(const LineTime& free, std::int64_t now) const {
  // A transfer starts at now if the line is free by then, otherwise when the previous transfer
  // ends. A line that is free at now but has a fractional remainder is still busy for part of a
  // microsecond, so the old time is kept.
  if (now > free.Us || (now == free.Us && free.Frac == 0)) return LineTime{now, 0};
  return free;
}

// Time is kept as whole microseconds plus a remainder in 1/baud-microsecond units, so rounding
// never accumulates. Example at 115200 baud: one byte adds Us 86 and Frac 92,800; a second byte
// brings Frac to 185,600, which carries to Frac 70,400 and Us 173.
Instrument::LineTime Instrument::AddBytes(LineTime t, std::size_t n) const {
  if (config_.Baud <= 0) return t;
  const std::int64_t baud = config_.Baud;
  const std::int64_t total = static_cast<std::int64_t>(n) * kBitsPerByte * kUsPerSecond;
  t.Us += total / baud;
  t.Frac += total % baud;
  if (t.Frac >= baud) {
    t.Frac -= baud;
    t.Us += 1;
  }
  return t;
}

// ---- power-up ----------------------------------------------------------------

void Instrument::Start() {
  // A silent-after-writes count of 0 unplugs the instrument before any idle text is sent.
  if (silent_after_writes_ == 0) {
    Unplug();
    return;
  }
  StartIdle(Now());
}

// ---- receive side --------------------------------------------------------------

void Instrument::OnReceive(const std::uint8_t* data, std::size_t n) {
  if (unplugged_ || n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = data[i];
    for (FaultState& f : faults_) {
      if (f.Fault.Mode != FaultMode::kCorruptRx) continue;
      // Each corrupt-rx fault may flip one random bit of every byte, drawing from its own stream.
      if (Uniform(f.Rng) < f.Fault.P) b = static_cast<std::uint8_t>(b ^ (1u << (f.Rng() % 8)));
    }
    // Bytes arrive back to back; each is due when its last bit is in, rounded up to a whole
    // microsecond.
    rx_free_ = AddBytes(LineStart(rx_free_, env_.NowUs()), 1);
    rx_.push_back(RxByte{rx_free_.Ceil(), b});
  }
  PumpRx();
}

// A byte whose handling changes nothing outside the receiver may be taken
// before its time; so the instrument wakes once per packet, not per byte,
// and still acts on every packet, control code and '*' exactly when its
// last bit arrives.
bool Instrument::Quiet(std::uint8_t b, std::int64_t due) const {
  if (unplugged_) return true;
  switch (state_) {
    // While restarting, bytes that arrive before the restart ends are dropped anyway, so they may
    // be taken early.
    case State::kRestarting:
      return due < restart_end_us_;
    case State::kIdle:
      return b != kWake;
    case State::kSession:
      if (!esc_) {
        if (b == kEsc) return true;
      } else if (b != kEsc) {
        return false;  // a control code
      }
      // A '*' at the start of a packet and the last byte of a packet both act; earlier bytes only
      // fill the buffer.
      if (idx_ == 0 && b == kWake) return false;
      return idx_ + 1 < kPacketSize;
  }
  return false;
}

void Instrument::PumpRx() {
  const std::int64_t now = env_.NowUs();
  const std::int64_t saved = logical_us_;
  while (!rx_.empty()) {
    const RxByte x = rx_.front();
    // Stops at the first byte that is not yet due and whose handling would change something; that
    // byte and every later one stay queued in order.
    if (x.Due > now && !Quiet(x.B, x.Due)) break;
    rx_.pop_front();
    // Consume sees Now() as the byte's arrival time, not the time of the pump.
    logical_us_ = std::min(x.Due, now);
    Consume(x.B);
  }
  logical_us_ = saved;
  // Re-arms the timer for the next queued byte, or cancels it when the queue is empty.
  ArmFor(rx_.empty(), rx_.empty() ? 0 : rx_.front().Due, rx_timer_, rx_timer_at_, &Instrument::PumpRx);
}

void Instrument::Consume(std::uint8_t b) {
  if (unplugged_) return;
  switch (state_) {
    case State::kRestarting:
      return;
    case State::kIdle:
      if (b == kWake) {
        OnWakeChar();
      } else {
        // Any other byte breaks a run of '*', so the two must come one right after the other.
        stars_ = 0;
      }
      return;
    case State::kSession:
      ConsumeSession(b);
      return;
  }
}

void Instrument::ConsumeSession(std::uint8_t b) {
  // Escape followed by escape is a data byte equal to kEsc; escape followed by any other byte is a
  // control code.
  if (!esc_ && b == kEsc) {
    esc_ = true;
    return;
  }
  if (esc_) {
    esc_ = false;
    if (b != kEsc) {
      if (b == kCanCode) {  // the program gave up on its packet: drop what came of it
        idx_ = 0;
        stars_ = 0;
        LogEntry e;
        e.TUs = Now();
        e.Cmd = "CAN";
        log_.push_back(e);
      }
      return;  // other control codes mean nothing to the instrument
    }
  }
  if (idx_ == 0) {
    if (b == kWake) {  // no command starts with '*': a wake-up inside a session
      OnWakeChar();
      return;
    }
    stars_ = 0;
  }
  // Bytes accumulate until kPacketSize, then OnPacket handles pkt_.
  pkt_[idx_++] = b;
  if (idx_ == kPacketSize) {
    idx_ = 0;
    OnPacket();
  }
}

void Instrument::ResetReceiver() {
  esc_ = false;
  idx_ = 0;
  stars_ = 0;
}

// Any '*' stops the idle text. The second consecutive '*' opens a session from idle, or inside a
// session repeats the wake-up without resetting state. The ACK follows after a delay drawn between
// WakeMinMs and WakeMaxMs inclusive; at 50 and 100 that is 50000 plus a draw mod 50001 us.
void Instrument::OnWakeChar() {
  StopIdle();
  if (++stars_ < 2) return;
  stars_ = 0;
  if (state_ == State::kIdle) {
    state_ = State::kSession;
    ResetReceiver();
    // Opening a session clears every chip's erased units, so each unit is erased again on its
    // first write.
    for (ChipFlash& f : flash_) f.EndSession();
  }
  LogEntry e;
  e.TUs = Now();
  e.Cmd = "WAKE";
  e.Answer = silent_ ? "NONE" : "ACK";
  if (silent_) e.Faults = "silent";
  log_.push_back(e);
  const std::int64_t lo = config_.WakeMinMs * 1000;
  const std::int64_t span = config_.WakeMaxMs * 1000 - lo;
  const std::int64_t delay = lo + static_cast<std::int64_t>(timing_rng_() % static_cast<std::uint64_t>(span + 1));
  Schedule(Now() + delay, [this] { Send(Control(kAckCode)); });
}

// ---- packets -------------------------------------------------------------------

Instrument::Draw Instrument::DrawFaults() {
  // All four draws happen once per packet in this fixed order, whatever the packet turns out to
  // be, so the fault streams advance the same way on every run.
  Draw d;
  d.Nak = Chance(FaultMode::kNak);
  d.Stray = Chance(FaultMode::kStrayControl);
  d.Error = Chance(FaultMode::kErrorReport);
  d.DropAck = Chance(FaultMode::kDropAck);
  return d;
}

bool Instrument::Chance(FaultMode mode) {
  // Several faults of one mode act as one: any hit counts.
  bool hit = false;
  for (FaultState& f : faults_) {
    if (f.Fault.Mode != mode) continue;
    const double u = Uniform(f.Rng);  // drawn every time: runs stay reproducible
    hit = hit || u < f.Fault.P;
  }
  return hit;
}

// A stray control code and an error report, if drawn, go out before the packet's own answer.
void Instrument::SendPreFaults(const Draw& d, int chip, LogEntry& e) {
  if (d.Stray) {
    Send(Control(kStrayCodes[aux_rng_() % std::size(kStrayCodes)]));
    AddFault(e.Faults, "stray-control");
  }
  if (d.Error) {
    SendErrorReport("PCKT", chip);
    AddFault(e.Faults, "error-report");
  }
}

// Sends a BEL control code, then an error reply carrying the 4-character code and the chip number.
void Instrument::SendErrorReport(const char code[4], int chip) {
  Send(Control(kBelCode));
  Packet p{};
  p[0] = kReplyError;
  p[1] = 0;  // the master reports
  std::memcpy(&p[2], code, 4);
  p[6] = static_cast<std::uint8_t>(chip);
  SendReply(p);
}

void Instrument::SendReply(Packet p) {
  Seal(p);
  Send(Escape(p));
}

// Checks run in this order: CRC, command, chip number, absent chip, block range, EOT support, then
// the nak fault. A failure answers NAK, or SNAK for an absent chip. When silent_ is set every send
// is dropped, but the log still records the packet.
void Instrument::OnPacket() {
  LogEntry e;
  e.TUs = Now();
  const Draw d = DrawFaults();
  if (silent_) AddFault(e.Faults, "silent");
  auto finish = [&](const char* answer) {
    e.Answer = silent_ ? "NONE" : answer;
    log_.push_back(e);
  };
  auto nak = [&] {
    SendPreFaults(d, pkt_[1], e);
    Send(Control(kNakCode));
    finish("NAK");
  };

  if (!IsValid(pkt_)) {
    e.Cmd = "BADCRC";
    nak();
    return;
  }
  const std::uint8_t cmd = pkt_[0];
  const int chip = pkt_[1];
  const std::uint32_t block = Be16(pkt_, 2);
  switch (cmd) {
    case kCmdQuery: e.Cmd = "Q"; break;
    case kCmdRead: e.Cmd = "R"; break;
    case kCmdWrite: e.Cmd = "W"; break;
    case kCmdEot: e.Cmd = "EOT"; break;
    default:
      e.Cmd = "OTHER";
      e.Byte = cmd;
      nak();
      return;
  }
  e.Chip = chip;
  if (cmd == kCmdRead || cmd == kCmdWrite) e.Block = static_cast<int>(block);

  if (static_cast<std::size_t>(chip) >= config_.Chips.size()) {
    nak();
    return;
  }
  const ChipConfig& c = config_.Chips[static_cast<std::size_t>(chip)];
  ChipFlash& flash = flash_[static_cast<std::size_t>(chip)];
  if (c.Absent) {  // the master reports the chip missing, and that is all
    SendPreFaults(d, chip, e);
    SendErrorReport("SNAK", chip);
    finish("SNAK");
    return;
  }
  // A block past the chip is refused before any fault can touch it.
  if ((cmd == kCmdRead || cmd == kCmdWrite) && block >= flash.BlockCount()) {
    nak();
    return;
  }
  if (cmd == kCmdEot && !c.TakesEot) {
    nak();
    return;
  }
  if (d.Nak) {
    AddFault(e.Faults, "nak");
    nak();
    return;
  }
  // drop-ack still sends the reply packet; only the trailing ACK is withheld.
  if (d.DropAck) AddFault(e.Faults, "drop-ack");
  const char* answer = d.DropAck ? "NONE" : "ACK";

  switch (cmd) {
    case kCmdQuery: {
      SendPreFaults(d, chip, e);
      Packet p{};
      p[0] = kReplyChip;
      p[1] = static_cast<std::uint8_t>(chip);
      p[2] = static_cast<std::uint8_t>(config_.Chips.size());
      // The number of the last block: 255 for a small chip, 65535 for a big one.
      PutBe16(&p[6], flash.BlockCount() - 1);
      PutBe16(&p[8], static_cast<unsigned>(c.DatamapStart));
      PutBe16(&p[10], static_cast<unsigned>(c.DatamapBlocks));
      // Flag bits: 1 takes EOT, 2 big chip, 4 erase units listed.
      p[12] = static_cast<std::uint8_t>((c.TakesEot ? 1 : 0) | (c.Big ? 2 : 0) | (c.EraseFlag ? 4 : 0));
      if (c.EraseFlag) {
        std::size_t at = 14;
        for (const EraseRun& r : c.EraseUnits) {
          if (at + 1 >= kPayloadSize) break;
          // Each run takes two bytes: SizeExp shifted left by three, ORed with Count's bits above
          // the low eight, then Count's low byte. For example, SizeExp 12 and Count 300 give 97
          // and 44. Runs that do not fit before the end of the payload are left out.
          p[at] = static_cast<std::uint8_t>(r.SizeExp << 3 | r.Count >> 8);
          p[at + 1] = static_cast<std::uint8_t>(r.Count & 0xFF);
          at += 2;
        }
      }
      SendReply(p);
      if (!d.DropAck) Send(Control(kAckCode));
      finish(answer);
      return;
    }
    case kCmdRead: {
      SendPreFaults(d, chip, e);
      Packet p{};
      p[0] = kReplyBlock;
      p[1] = static_cast<std::uint8_t>(chip);
      PutBe16(&p[2], block);
      const Block data = flash.Read(block);
      std::copy(data.begin(), data.end(), p.begin() + kBlockOffset);
      SendReply(p);
      if (!d.DropAck) Send(Control(kAckCode));
      finish(answer);
      return;
    }
    case kCmdWrite: {
      // The write is logged when it arrives, but programming, the bad-write draws and the ACK come
      // BlockProgramUs later. The callback finds its log entry by index because log_ may grow in
      // the meantime; writes_done_ + 1 is the 1-based number of this write.
      Block data;
      std::copy_n(pkt_.begin() + kBlockOffset, kBlockSize, data.begin());
      finish(answer);
      const std::size_t entry = log_.size() - 1;
      Schedule(Now() + config_.BlockProgramUs, [this, chip, block, data, d, entry]() mutable {
        if (SpoilWrite(data, writes_done_ + 1)) AddFault(log_[entry].Faults, "bad-write");
        flash_[static_cast<std::size_t>(chip)].Program(block, data);
        ++writes_done_;
        SendPreFaults(d, chip, log_[entry]);
        if (!d.DropAck) Send(Control(kAckCode));
        // Unplug leaves the transmit queue alone, so the ACK queued just above still goes out.
        if (silent_after_writes_ >= 0 && writes_done_ >= silent_after_writes_) Unplug();
      });
      return;
    }
    case kCmdEot:
      SendPreFaults(d, chip, e);
      if (!d.DropAck) Send(Control(kAckCode));
      finish(answer);
      // An EOT to chip 0 restarts the master as MasterEot says; an EOT to any other chip only
      // resets that chip's erased units.
      if (chip == 0 && config_.MasterEot == MasterEot::kSessionStays) {
        RestartMaster();
      } else if (chip == 0) {
        EndSession();
      } else {
        flash.EndSession();  // the chip restarts
      }
      return;
    default:
      return;
  }
}

// Every chip forgets its erased units, bytes that arrive before restart_end_us_ are dropped, and
// idle text resumes afterwards.
void Instrument::EndSession() {
  state_ = State::kRestarting;
  ResetReceiver();
  for (ChipFlash& f : flash_) f.EndSession();
  restart_end_us_ = Now() + config_.RestartMs * 1000;
  Schedule(restart_end_us_, [this] {
    state_ = State::kIdle;
    ResetReceiver();
    StartIdle(Now());
  });
}

// Only chip 0's erased units are reset, and the session resumes after the restart without a new
// wake-up.
void Instrument::RestartMaster() {
  state_ = State::kRestarting;
  ResetReceiver();
  flash_[0].EndSession();
  restart_end_us_ = Now() + config_.RestartMs * 1000;
  Schedule(restart_end_us_, [this] {
    state_ = State::kSession;
    ResetReceiver();
  });
}

// bad-write-at hits only the write numbered N. bad-write draws for every write, even after a hit,
// so its stream stays in step. At most one bit of the block is flipped, chosen by the stream of
// the first fault that hits.
bool Instrument::SpoilWrite(Block& data, int nth) {
  bool hit = false;
  for (FaultState& f : faults_) {
    if (f.Fault.Mode == FaultMode::kBadWriteAt) {
      if (nth != f.Fault.N || hit) continue;
    } else if (f.Fault.Mode == FaultMode::kBadWrite) {
      const double u = Uniform(f.Rng);  // drawn every time: runs stay reproducible
      if (u >= f.Fault.P || hit) continue;
    } else {
      continue;
    }
    const std::uint64_t bit = f.Rng() % (8 * kBlockSize);
    data[bit / 8] = static_cast<std::uint8_t>(data[bit / 8] ^ (1u << (bit % 8)));
    hit = true;
  }
  return hit;
}

// Drops pending received bytes and stops the idle text; from then on OnReceive, Consume and Send
// ignore everything.
void Instrument::Unplug() {
  unplugged_ = true;
  CancelTimer(idle_timer_);
  rx_.clear();
  CancelTimer(rx_timer_);
}

// ---- transmit side -------------------------------------------------------------

void Instrument::Send(std::vector<std::uint8_t> bytes, bool idle) {
  // While silent, only idle text is sent.
  if (unplugged_ || (silent_ && !idle) || bytes.empty()) return;
  for (FaultState& f : faults_) {
    if (f.Fault.Mode != FaultMode::kCorruptTx) continue;
    for (std::uint8_t& b : bytes) {
      if (Uniform(f.Rng) < f.Fault.P) b = static_cast<std::uint8_t>(b ^ (1u << (f.Rng() % 8)));
    }
  }
  // Each chunk is due when its last byte has left the line.
  tx_free_ = AddBytes(LineStart(tx_free_, Now()), bytes.size());
  tx_.push_back(Chunk{tx_free_.Ceil(), tx_free_, std::move(bytes), idle});
  ArmTx();
}

void Instrument::ArmTx() {
  ArmFor(tx_.empty(), tx_.empty() ? 0 : tx_.front().Due, tx_timer_, tx_timer_at_, &Instrument::FlushTx);
}

// Keeps at most one timer per queue: a timer already set for the same due time stays, otherwise it
// is replaced. The key is cleared before the handler runs, so the handler's own re-arm schedules a
// new timer.
void Instrument::ArmFor(bool empty, std::int64_t due, std::uint64_t& timer, std::int64_t& timer_at,
                        void (Instrument::*handler)()) {
  if (empty) {
    CancelTimer(timer);
    return;
  }
  if (timer != 0 && timer_at == due) return;
  CancelTimer(timer);
  timer_at = due;
  timer = Schedule(due, [this, &timer, handler] {
    timer = 0;
    (this->*handler)();
  });
}

void Instrument::FlushTx() {
  const std::int64_t now = env_.NowUs();
  // Passes every chunk due by now to the environment, in order.
  while (!tx_.empty() && tx_.front().Due <= now) {
    const Chunk c = std::move(tx_.front());
    tx_.pop_front();
    env_.Transmit(c.Bytes.data(), c.Bytes.size());
  }
  ArmTx();
}

void Instrument::StartIdle(std::int64_t at_us) {
  CancelTimer(idle_timer_);
  if (unplugged_) return;
  idle_next_us_ = at_us;
  idle_timer_ = Schedule(at_us, [this] {
    idle_timer_ = 0;
    IdleTick();
  });
}

// Every {n} is replaced by the line counter, and the search resumes after the inserted number. The
// next tick is scheduled from the intended time rather than the actual one, so the ticks do not
// drift.
void Instrument::IdleTick() {
  std::string line = config_.IdleText;
  const std::string n = std::to_string(idle_lines_++);
  for (auto at = line.find("{n}"); at != std::string::npos; at = line.find("{n}", at + n.size())) {
    line.replace(at, 3, n);
  }
  line += "\r\n";
  Send(std::vector<std::uint8_t>(line.begin(), line.end()), true);
  StartIdle(idle_next_us_ + config_.IdleIntervalMs * 1000);
}

void Instrument::StopIdle() {
  CancelTimer(idle_timer_);
  const std::size_t before = tx_.size();
  // Idle chunks are removed wherever they sit in the queue. If any were removed, the line becomes
  // free at the end of the last remaining chunk, or at now if none remain.
  tx_.erase(std::remove_if(tx_.begin(), tx_.end(), [](const Chunk& c) { return c.Idle; }), tx_.end());
  if (tx_.size() == before) return;
  // The line is cut: what had not gone out yet never will.
  const std::int64_t now = Now();
  tx_free_ = tx_.empty() ? LineStart(LineTime{now, 0}, now) : tx_.back().End;
  ArmTx();
}

// ---- dump ----------------------------------------------------------------------

nlohmann::json Instrument::Dump() const {
  using json = nlohmann::json;
  json flash = json::array();
  for (const ChipFlash& f : flash_) {
    json blocks = json::object();
    // Only blocks that are not erased appear, keyed by block number as text.
    for (const auto& [block, data] : f.Stored()) blocks[std::to_string(block)] = Hex(data);
    flash.push_back(blocks);
  }
  json log = json::array();
  for (const LogEntry& e : log_) {
    json j = {{"t_ms", static_cast<double>(e.TUs) / 1000.0}, {"cmd", e.Cmd}};
    // A field is left out when it is below zero or empty.
    if (e.Chip >= 0) j["chip"] = e.Chip;
    if (e.Block >= 0) j["block"] = e.Block;
    if (e.Byte >= 0) j["byte"] = e.Byte;
    if (!e.Answer.empty()) j["answer"] = e.Answer;
    if (!e.Faults.empty()) j["faults"] = e.Faults;
    log.push_back(j);
  }
  const char* state = state_ == State::kIdle ? "idle" : state_ == State::kSession ? "session" : "restarting";
  return {{"config", Summary(config_)},
          {"state", state},
          {"writes", writes_done_},
          {"unplugged", unplugged_},
          {"flash", flash},
          {"log", log}};
}

}  // namespace lagunor::sim
