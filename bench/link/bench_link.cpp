// bench-link: writes N blocks with 'W' packets over a pseudo-terminal to the
// simulator pacing at 115200 baud with no programming time, through the real
// host and port, and compares the block rate with what the line allows.
//
// Line-rate limit per block: (72 packet bytes + one per escaped 0x1B + the
// 2-byte ACK) x 10 bits / 115200 baud; 6.42 ms for a packet without 0x1B.
// The last line of the output is "ratio=<R> cpu=<C>": R is the achieved
// block rate over the limit, C this process's CPU time over the wall time.
#include <time.h>

#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/qt/qt_host.h"
#include "host/qt/qt_serial_port.h"
#include "link/link_state.h"
#include "shell/core.h"
#include "support/sim_process.h"

using namespace lagunor;

namespace {

constexpr double kBaud = 115200.0;
constexpr int kBitsPerByte = 10;
constexpr int kAckBytes = 2;

// Dialogs nobody sees; counts the retry lines.
class QuietDialogs : public UserDialogs {
 public:
  int status_lines = 0;
  std::string last_status;
  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon) override {
    std::fprintf(stderr, "message: %s: %s\n", caption.c_str(), text.c_str());
    return buttons == MsgButtons::YesNo ? MsgAnswer::Yes : MsgAnswer::Ok;
  }
  void SetCommStatusText(const std::string&) override {}
  void SetCommPortText(const std::string&) override {}
  void SetButtonsEnabled(bool) override {}
  void SetVersionText(const std::string&) override {}
  void SetMainCaption(const std::string&) override {}
  void ShowProgressWindow() override {}
  void CloseProgressWindow() override {}
  void SetProgressEnabled(bool) override {}
  void SetProgressCaption(const std::string&) override {}
  void SetProgressStatusText(const std::string& text) override {
    ++status_lines;
    last_status = text;
  }
  void SetProgressRange(int, int) override {}
  void SetProgressValue(int) override {}
};

double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CRC of the packet checksum, for counting escaped checksum bytes.
std::uint16_t PacketCrc(const std::uint8_t* bytes, int n) {
  std::uint32_t crc = 0;
  for (int i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      crc = crc * 2 + ((bytes[i] >> bit) & 1u);
      if (crc >= 65536) crc = (crc - 65536) ^ 0x1021;
    }
  }
  return static_cast<std::uint16_t>(crc);
}

int EscapedBytes(const std::array<std::uint8_t, 71>& packet) {
  int n = 0;
  for (int i = 0; i < wire::kPayloadSize; ++i) n += packet[static_cast<std::size_t>(i)] == wire::kEsc;
  const std::uint16_t crc = PacketCrc(packet.data(), wire::kPayloadSize);
  n += (crc >> 8) == wire::kEsc;
  n += (crc & 0xFF) == wire::kEsc;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = 500;
  std::string sim_path = LAGUNOR_SIM_PATH;
  int chip = 0;
  bool escapes = false;
  CLI::App cli{"Block-write throughput over a pseudo-terminal against lagunor-sim at 115200 baud"};
  cli.add_option("-n,--blocks", blocks, "number of 'W' packets to send")->check(CLI::Range(1, 1000000));
  cli.add_option("--chip", chip, "chip index to write to")->check(CLI::Range(0, wire::kMaxChips - 1));
  cli.add_flag("--escapes", escapes, "put a 0x1B in every block (escaped on the line)");
  cli.add_option("--sim", sim_path, "the simulator executable");
  CLI11_PARSE(cli, argc, argv);

  QCoreApplication app(argc, argv);
  testing::SimProcess sim;
  std::string error;
  if (!sim.Start(sim_path, {"--baud", "115200", "--program-ms", "0"}, 10000, error)) {
    return sim.Fail("bench-link", error);
  }

  QtHost host;
  QtSerialPort port({sim.link()});
  QuietDialogs ui;
  Core core(host, port, ui);
  core.Link.Serial.AttachPump();
  core.App.StatusDisplayEnabled = true;  // counts the retry lines
  if (!core.Link.Serial.OpenPort(1)) return sim.Fail("bench-link", "cannot open " + sim.link());
  if (!Answered(core.Link.Sender.WakeDevice())) return sim.Fail("bench-link", "the simulator did not answer the wake-up");

  // Ask the chip how many blocks it has.
  InstrumentPicture& pic = core.Pic;
  pic.ChipCount = 1;
  pic.Chips.assign(2, ChipRecord{});
  const auto query = [&](int c) {
    QueryTable table;
    table.Records = static_cast<int>(pic.Chips.size());
    table.ChipCount = pic.ChipCount;
    const QueryReply reply = core.Link.Query(c, table, false);
    TakeChipNotices(pic, reply.Notices);
    return reply.Acknowledged();
  };
  if (!query(0)) return sim.Fail("bench-link", "chip 0 did not answer its query");
  if (chip != 0 && !query(chip)) return sim.Fail("bench-link", "chip " + std::to_string(chip) + " did not answer");
  const int block_count = chip < static_cast<int>(pic.Chips.size()) ? pic.Chip(chip).BlockCount : 0;
  if (block_count <= 0) return sim.Fail("bench-link", "the chip reports no blocks");

  double limit_s = 0;
  int failed = 0;
  const int status_before = ui.status_lines;
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < blocks; ++i) {
    const int block = i % block_count;
    BlockBytes data{};
    for (int j = 0; j < wire::kBlockSize; ++j) {
      std::uint8_t v = static_cast<std::uint8_t>(i * 7 + j * 13);
      if (v == wire::kEsc && !escapes) v = 0x1C;
      data[static_cast<std::size_t>(j)] = v;
    }
    if (escapes) data[static_cast<std::size_t>(i % wire::kBlockSize)] = wire::kEsc;
    if (core.Link.WriteBlock(chip, block, data) != Delivery::Acknowledged) ++failed;
    // The packet as it went: its escapes cost line time.
    limit_s += (wire::kPacketSize + EscapedBytes(core.Link.State.TxPacket) + kAckBytes) * kBitsPerByte / kBaud;
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu_s = CpuSeconds() - cpu0;
  port.SetPortOpen(false);
  sim.Stop();

  const double rate = blocks / wall_s;
  const double limit_rate = blocks / limit_s;
  const double ratio = limit_s / wall_s;
  const double cpu = cpu_s / wall_s;
  std::printf("blocks:          %d to chip %d (%s)\n", blocks, chip, escapes ? "with 0x1B" : "no 0x1B");
  std::printf("failed packets:  %d, retry lines: %d\n", failed, ui.status_lines - status_before);
  std::printf("wall time:       %.3f s (line-rate limit %.3f s, %.3f ms per block)\n", wall_s, limit_s,
              limit_s * 1000.0 / blocks);
  std::printf("blocks/s:        %.1f (limit %.1f)\n", rate, limit_rate);
  std::printf("CPU time:        %.3f s\n", cpu_s);
  std::printf("ratio=%.4f cpu=%.4f\n", ratio, cpu);
  return failed == 0 ? 0 : 2;
}
