#include "shell/reporter.h"

#include "shell/main_window.h"
#include "shell/port_search.h"
#include "shell/progress_window.h"

namespace lagunor {

void ShellReporter::Retrying(int attempt) {
  progress_.ShowStatus("Error! Retrying . . . (" + std::to_string(attempt) + ")");
}

MsgAnswer ShellReporter::Message(const std::string& text, const std::string& caption, MsgButtons buttons,
                                 MsgIcon icon) {
  return ui_.MessageBox(text, caption, buttons, icon);
}

void ShellReporter::CommStatus(const std::string& text) { main_.SetCommStatus(text); }
void ShellReporter::CommPort(const std::string& text) { ui_.SetCommPortText(text); }
void ShellReporter::LoaderControls(bool holding) { main_.SetLoaderControls(holding); }
void ShellReporter::Abort(const std::string& message) { progress_.AbortUpload(message); }
void ShellReporter::SearchResumes() { search_.EnableTimer(); }

void ShellReporter::On(const event::Progress& progress) { progress_.ShowProgress(progress); }
void ShellReporter::On(const event::Status& status) { progress_.ShowStatus(status.text); }
MsgAnswer ShellReporter::On(const event::Question& question) {
  return ui_.MessageBox(question.text, question.caption, question.buttons, question.kind);
}
void ShellReporter::On(const event::Planned& planned) { ui_.OnUpdate(planned); }

void ShellReporter::On(const event::WritingBegins&) {
  app_.UploadInProgress = true;
  ui_.SetProgressEnabled(false);
}

bool ShellReporter::WindowClosed() { return app_.ProgressWindowClosed; }

}  // namespace lagunor
