/*
 * Routes link, instrument-layer and engine notifications to the shell. Status and progress go to
 * the progress window, connection text and loader controls to the main window, and questions to
 * message boxes. The only state it changes is AppState's UploadInProgress, which WritingBegins
 * sets. WindowClosed reads ProgressWindowClosed back for the engine.
 */
#include "shell/reporter.h"

#include "shell/main_window.h"
#include "shell/progress_window.h"

namespace lagunor {

void ShellReporter::Notify(const Retrying& event) {
  // Attempt 3 shows "Error! Retrying . . . (3)", but only while the progress window's status
  // display is enabled.
  progress_.ShowStatus("Error! Retrying . . . (" + std::to_string(event.Attempt) + ")");
}

MsgAnswer ShellReporter::Message(const std::string& text, const std::string& caption, MsgButtons buttons,
                                 MsgIcon icon) {
  return ui_.MessageBox(text, caption, buttons, icon);
}

void ShellReporter::Notify(const ConnectionStatus& event) { main_.SetCommStatus(event.Text); }
void ShellReporter::Notify(const PortLabel& event) { ui_.SetCommPortText(event.Text); }
void ShellReporter::Notify(const Holding&) { main_.SetLoaderControls(true); }

void ShellReporter::On(const event::Progress& progress) { progress_.ShowProgress(progress); }
void ShellReporter::On(const event::Status& status) { progress_.ShowStatus(status.Text); }
MsgAnswer ShellReporter::On(const event::Question& question) {
  return ui_.MessageBox(question.Text, question.Caption, question.Buttons, question.Kind);
}
void ShellReporter::On(const event::Planned& planned) { ui_.OnUpdate(planned); }

void ShellReporter::On(const event::WritingBegins&) {
  // From here on, QueryUnload refuses to close the progress window until the run ends.
  app_.UploadInProgress = true;
  ui_.SetProgressEnabled(false);
}

bool ShellReporter::WindowClosed() { return app_.ProgressWindowClosed; }

}  // namespace lagunor
