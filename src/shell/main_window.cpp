#include "shell/main_window.h"

#include "shell/core.h"

namespace lagunor {

void MainWindow::SetCommStatus(const std::string& NewStatus) { c_.ui.SetCommStatusText(NewStatus); }

void MainWindow::SetLoaderControls(bool Loading) { c_.ui.SetButtonsEnabled(!Loading); }

bool MainWindow::QueryUnload() {
  if (c_.app.SessionActive) {
    const PortSearch::Hold hold(c_.search);
    c_.ui.MessageBox("Connecting. Please Wait.", "Connecting", MsgButtons::Ok, MsgIcon::None);
    return false;
  }
  return true;
}

}  // namespace lagunor
