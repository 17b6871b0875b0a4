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
    core->Link.Serial.AttachPump();
    core->App.StatusDisplayEnabled = true;  // retries show as status lines
  }
  void TearDown() override {
    core.reset();
    port.reset();
    if (!sim.Running()) return;
    // Ends on SIGTERM with a clean exit.
    const int status = sim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << sim.Log();
  }

  testing::SimProcess sim;
  QtHost host;
  testing::RecordingDialogs ui;
  std::unique_ptr<QtSerialPort> port;
  std::unique_ptr<Core> core;
};

TEST_F(PtyIntegration, WakeQueryReadWriteAndEndTheSession) {
  ASSERT_TRUE(core->Link.Serial.OpenPort(1));
  testing::WakeQueryReadWriteAndEnd(core->Link, 2);
  EXPECT_TRUE(ui.progress_status.empty()) << "retries: " << ui.progress_status.front();
}

}  // namespace
}  // namespace lagunor
