#pragma once
// The main window's routines that other parts call.
#include <string>

namespace lagunor {

class Core;

class MainWindow {
 public:
  explicit MainWindow(Core& core) : c_(core) {}

  // The only writer of the connection status line.
  void SetCommStatus(const std::string& NewStatus);
  // Disables Go and Exit while `Loading`, enables them otherwise.
  void SetLoaderControls(bool Loading);
  // Form_QueryUnload: false when closing is refused ("Connecting. Please Wait.").
  bool QueryUnload();
 private:
  Core& c_;
};

}  // namespace lagunor
