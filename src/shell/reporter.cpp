#include "shell/reporter.h"

#include "shell/core.h"

namespace lagunor {

void ShellReporter::Notify(const Retrying& event) {
  c_.progress.ShowStatus("Error! Retrying . . . (" + std::to_string(event.attempt) + ")");
}

MsgAnswer ShellReporter::Message(const std::string& text, const std::string& caption, MsgButtons buttons,
                                 MsgIcon icon) {
  return c_.ui.MessageBox(text, caption, buttons, icon);
}

void ShellReporter::Notify(const ConnectionStatus& event) { c_.main.SetCommStatus(event.text); }
void ShellReporter::Notify(const PortLabel& event) { c_.ui.SetCommPortText(event.text); }
void ShellReporter::Notify(const Holding&) { c_.main.SetLoaderControls(true); }

void ShellReporter::Status(const std::string& text) { c_.progress.ShowStatus(text); }
void ShellReporter::ProgressRange(int minimum, int maximum) { c_.ui.SetProgressRange(minimum, maximum); }
void ShellReporter::ProgressValue(int value) { c_.ui.SetProgressValue(value); }

void ShellReporter::WritingBegins() {
  c_.app.UploadInProgress = true;
  c_.ui.SetProgressEnabled(false);
}

bool ShellReporter::WindowClosed() { return c_.app.ProgressWindowClosed; }

}  // namespace lagunor
