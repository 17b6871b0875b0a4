// The whole link on the real host: the simulator as a separate process on a
// pseudo-terminal, the core talking to it through QtHost and QtSerialPort.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <sys/wait.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/qt/qt_host.h"
#include "host/qt/qt_serial_port.h"
#include "shell/core.h"
#include "support/link_exchanges.h"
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
    core->link.serial.AttachPump();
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

  std::optional<ChipInfo> Query() { return testing::QueryMaster(core->link); }
  std::optional<std::vector<std::uint8_t>> Read(int chip, int block) { return testing::ReadBytes(core->link, chip, block); }
  bool Write(int chip, int block, const std::vector<std::uint8_t>& data) {
    BlockBytes bytes{};
    std::copy(data.begin(), data.end(), bytes.begin());
    return core->link.WriteBlock(chip, block, bytes);
  }

  testing::SimProcess sim;
  QtHost host;
  testing::RecordingDialogs ui;
  std::unique_ptr<QtSerialPort> port;
  std::unique_ptr<Core> core;
};

TEST_F(PtyIntegration, WakeQueryReadWriteAndEndTheSession) {
  ASSERT_TRUE(core->link.serial.OpenPort(1));
  ASSERT_TRUE(core->link.sender.WakeDevice());
  EXPECT_TRUE(core->link.state.SessionActive);

  const std::optional<ChipInfo> master = Query();
  ASSERT_TRUE(master);
  EXPECT_EQ(master->ChipCount, 2);
  ASSERT_GT(master->DatamapBlocks, 0);

  // The first datamap block holds the chip's populated datamap.
  const auto read = Read(0, master->DatamapStart);
  ASSERT_TRUE(read);
  const std::vector<std::uint8_t>& datamap = *read;
  const int entries = datamap[0] * 256 + datamap[1];
  EXPECT_GE(entries, 1);
  EXPECT_LE(entries, (master->DatamapBlocks * wire::kBlockSize - 2) / 10);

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
  const int block = master->BlockCount - 1;  // far from the datamap
  ASSERT_TRUE(Write(0, block, data));
  EXPECT_EQ(Read(0, block), data);

  std::string fail_list;
  EXPECT_TRUE(core->link.EndSession({}, fail_list));
  EXPECT_EQ(fail_list, "");
  EXPECT_FALSE(core->link.state.SessionActive);
  EXPECT_TRUE(ui.progress_status.empty()) << "retries: " << ui.progress_status.front();
}

}  // namespace
}  // namespace lagunor
