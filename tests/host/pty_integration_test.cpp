// The whole link on the real host: the simulator as a separate process on a
// pseudo-terminal, the core talking to it through QtHost and QtSerialPort.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/qt/qt_host.h"
#include "host/qt/qt_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"
#include "support/sim_process.h"

namespace lagunor {
namespace {

class PtyIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.Start(LAGUNOR_SIM_PATH, {}, 10000, error)) << error;
    port = std::make_unique<QtSerialPort>(std::vector<std::string>{sim.link()});
    core = std::make_unique<Core>(host, *port, ui);
    core->serial.AttachPump();
    core->app.StatusDisplayEnabled = true;  // retries show as status lines
  }
  void TearDown() override {
    core.reset();
    port.reset();
    if (!sim.Running()) return;
    // Ends on SIGTERM with a clean exit.
    const int status = sim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << sim.Log();
  }

  // One request; the reply flags as the chip query and the engine set them.
  bool Query(int chip) {
    LinkState& l = core->link;
    l.TxPacket[0] = wire::kQuery;
    l.TxPacket[1] = static_cast<std::uint8_t>(chip);
    l.AwaitingChipInfo = true;
    l.CollectingPacket = true;
    core->sender.SendPacket();
    return l.PacketAcknowledged;
  }
  bool Read(int chip, int block) {
    LinkState& l = core->link;
    l.TxPacket[0] = wire::kRead;
    l.TxPacket[1] = static_cast<std::uint8_t>(chip);
    l.TxPacket[2] = static_cast<std::uint8_t>(block >> 8);
    l.TxPacket[3] = static_cast<std::uint8_t>(block & 0xFF);
    l.AwaitingBlock = true;
    l.CollectingPacket = true;
    core->sender.SendPacket();
    return l.PacketAcknowledged;
  }
  bool Write(int chip, int block, const std::vector<std::uint8_t>& data) {
    LinkState& l = core->link;
    l.TxPacket[0] = wire::kWrite;
    l.TxPacket[1] = static_cast<std::uint8_t>(chip);
    l.TxPacket[2] = static_cast<std::uint8_t>(block >> 8);
    l.TxPacket[3] = static_cast<std::uint8_t>(block & 0xFF);
    for (int i = 0; i < wire::kBlockSize; ++i) l.TxPacket[static_cast<std::size_t>(6 + i)] = data[static_cast<std::size_t>(i)];
    core->sender.SendPacket();
    return l.PacketAcknowledged;
  }
  std::vector<std::uint8_t> LastBlock() const {
    const auto& d = core->link.LastBlockData;
    return {d.begin(), d.begin() + wire::kBlockSize};
  }

  testing::SimProcess sim;
  QtHost host;
  testing::RecordingDialogs ui;
  std::unique_ptr<QtSerialPort> port;
  std::unique_ptr<Core> core;
};

TEST_F(PtyIntegration, WakeQueryReadWriteAndEndTheSession) {
  ASSERT_TRUE(core->serial.OpenPort(1));
  ASSERT_TRUE(core->sender.WakeDevice());
  EXPECT_TRUE(core->app.SessionActive);

  ASSERT_TRUE(Query(0));
  EXPECT_EQ(core->pic.ChipCount, 2);
  const ChipRecord& master = core->pic.Chips.at(0);
  ASSERT_GT(master.DatamapBlocks, 0);

  // The first datamap block holds the chip's populated datamap.
  ASSERT_TRUE(Read(0, master.DatamapStart));
  const std::vector<std::uint8_t> datamap = LastBlock();
  const int entries = datamap[0] * 256 + datamap[1];
  EXPECT_GE(entries, 1);
  EXPECT_LE(entries, (master.DatamapBlocks * wire::kBlockSize - 2) / 10);

  // A written block reads back as written: every awkward byte value included.
  std::vector<std::uint8_t> data(wire::kBlockSize);
  for (int i = 0; i < wire::kBlockSize; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 37 + 5);
  data[0] = 0x1B;
  data[1] = 0x1B;
  data[2] = 0x00;
  data[3] = 0x0D;
  data[4] = 0x0A;
  data[5] = 0x11;
  data[6] = 0x13;
  const int block = master.BlockCount - 1;  // far from the datamap
  ASSERT_TRUE(Write(0, block, data));
  ASSERT_TRUE(Read(0, block));
  EXPECT_EQ(LastBlock(), data);

  std::string fail_list;
  EXPECT_TRUE(core->sender.EndSession(fail_list));
  EXPECT_EQ(fail_list, "");
  EXPECT_FALSE(core->app.SessionActive);
  EXPECT_TRUE(ui.progress_status.empty()) << "retries: " << ui.progress_status.front();
}

}  // namespace
}  // namespace lagunor
