#pragma once
// The simulated instrument, independent of how bytes reach it. An Env gives
// it a clock, timers and a way to put bytes on the line; the instrument
// models the line itself (10 bits a byte at the configured baud, both ways).
//
// Idle, it sends a text stream (CR LF line ends) until the first '*'. "**"
// starts a session, acknowledged 50-100 ms later. In a session it collects
// 72-byte packets (0x1B 0x1B = data 0x1B, 0x1B + other = control code) and
// answers 'Q' with 'C', 'R' with 'B', programs 'W' blocks and restarts chips
// on EOT; EOT to chip 0 ends the session (or, configured so, restarts the
// master, which then goes on with the session).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/config.h"
#include "sim/flash.h"
#include "sim/wire.h"

namespace lagunor::sim {

class Env {
 public:
  using TimerId = std::uint64_t;
  virtual ~Env() = default;
  virtual std::int64_t NowUs() = 0;
  // Runs `fn` at `t_us` (or as soon as possible when that has passed), from
  // the environment's event processing, never from inside this call.
  virtual TimerId At(std::int64_t t_us, std::function<void()> fn) = 0;
  virtual void Cancel(TimerId id) = 0;
  // The bytes leave now (the instrument has already paced them).
  virtual void Transmit(const std::uint8_t* data, std::size_t n) = 0;
};

// One command as the instrument acted on it.
struct LogEntry {
  std::int64_t TUs = 0;
  std::string Cmd;     // WAKE Q R W EOT CAN BADCRC OTHER
  int Chip = -1;       // -1: not part of the command
  int Block = -1;
  int Byte = -1;       // OTHER: the unknown command byte
  std::string Answer;  // ACK (after any reply packet), NAK, SNAK, NONE
  std::string Faults;  // injected faults that shaped the answer
};

class Instrument {
 public:
  enum class State { kIdle, kSession, kRestarting };

  // `config` must pass Validate(); std::invalid_argument otherwise.
  Instrument(Env& env, Config config);
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Powers up: the idle stream starts now.
  void Start();
  // Bytes that reached the instrument's end of the line at env.NowUs().
  void OnReceive(const std::uint8_t* data, std::size_t n);

  // Replaces the failure modes from now on (a line that turns noisy midway,
  // say). Bytes already on their way keep what was done to them; draws start
  // afresh, seeded by the configuration's seed and the number of changes, so
  // a run stays reproducible. silent-after-writes counts the writes done
  // since power-up, and an instrument already unplugged stays so. Returns
  // why `faults` are refused (nothing changes then), or an empty text.
  std::string SetFaults(std::vector<Fault> faults);

  State state() const { return state_; }
  bool Streaming() const { return idle_timer_ != 0; }
  bool Unplugged() const { return unplugged_; }
  int WritesDone() const { return writes_done_; }
  const Config& config() const { return config_; }
  const ChipFlash& Flash(int chip) const { return flash_.at(static_cast<std::size_t>(chip)); }
  const std::vector<LogEntry>& Log() const { return log_; }

  // Configuration summary, final flash (blocks not all 0xFF, per chip) and
  // the command log.
  nlohmann::json Dump() const;

 private:
  // A point on a line's time axis: us + frac / baud microseconds, exact.
  struct LineTime {
    std::int64_t Us = 0;
    std::int64_t Frac = 0;
    std::int64_t Ceil() const { return Us + (Frac > 0 ? 1 : 0); }
  };
  struct RxByte {
    std::int64_t Due;
    std::uint8_t B;
  };
  struct Chunk {
    std::int64_t Due;
    LineTime End;
    std::vector<std::uint8_t> Bytes;
    bool Idle;
  };
  struct FaultState {
    sim::Fault Fault;
    std::mt19937_64 Rng;
  };
  // Fault draws for one answer, made once per complete packet.
  struct Draw {
    bool Nak = false;
    bool Stray = false;
    bool Error = false;
    bool DropAck = false;
  };

  std::int64_t Now() const;
  std::uint64_t Schedule(std::int64_t t_us, std::function<void()> fn);
  void CancelTimer(std::uint64_t& key);

  LineTime LineStart(const LineTime& free, std::int64_t now) const;
  LineTime AddBytes(LineTime t, std::size_t n) const;

  // Receive side.
  void PumpRx();
  bool Quiet(std::uint8_t b, std::int64_t due) const;
  void Consume(std::uint8_t b);
  void ConsumeSession(std::uint8_t b);
  void OnWakeChar();
  void OnPacket();
  void ResetReceiver();

  // Transmit side.
  void Send(std::vector<std::uint8_t> bytes, bool idle = false);
  void FlushTx();
  void ArmTx();
  // Keeps `timer` armed for the earliest item of a queue (`due`), or
  // cancelled when the queue is `empty`; it runs `handler` when it fires.
  void ArmFor(bool empty, std::int64_t due, std::uint64_t& timer, std::int64_t& timer_at,
              void (Instrument::*handler)());
  void StartIdle(std::int64_t at_us);
  void IdleTick();
  void StopIdle();

  // Answers.
  Draw DrawFaults();
  bool Chance(FaultMode mode);
  void SendPreFaults(const Draw& d, int chip, LogEntry& e);
  void SendErrorReport(const char code[4], int chip);
  void SendReply(Packet p);
  void Unplug();
  void EndSession();
  void RestartMaster();
  // A bad-write fault for the write about to be carried out (the `nth`
  // since power-up) changes one bit of `data`; true when it did.
  bool SpoilWrite(Block& data, int nth);
  void InstallFaults();

  Env& env_;
  Config config_;
  std::vector<ChipFlash> flash_;
  State state_ = State::kIdle;
  std::int64_t restart_end_us_ = 0;
  std::int64_t logical_us_ = -1;  // the time being acted at, while >= 0

  std::map<std::uint64_t, Env::TimerId> timers_;  // own key -> env timer
  std::uint64_t next_key_ = 1;

  // Receive line and receiver.
  LineTime rx_free_;
  std::deque<RxByte> rx_;
  std::uint64_t rx_timer_ = 0;
  std::int64_t rx_timer_at_ = 0;
  bool esc_ = false;
  Packet pkt_{};
  std::size_t idx_ = 0;
  int stars_ = 0;

  // Transmit line.
  LineTime tx_free_;
  std::deque<Chunk> tx_;
  std::uint64_t tx_timer_ = 0;
  std::int64_t tx_timer_at_ = 0;

  // Idle stream.
  std::uint64_t idle_timer_ = 0;
  std::int64_t idle_next_us_ = 0;
  std::uint64_t idle_lines_ = 0;

  std::mt19937_64 timing_rng_;
  std::mt19937_64 aux_rng_;
  std::vector<FaultState> faults_;
  std::uint64_t fault_changes_ = 0;
  bool silent_ = false;
  int silent_after_writes_ = -1;
  bool unplugged_ = false;
  int writes_done_ = 0;

  std::vector<LogEntry> log_;
};

}  // namespace lagunor::sim
