#include "shell/reporter.h"

#include "shell/core.h"

namespace lagunor {

void ShellReporter::Retrying(int attempt) {
  c_.progress.ShowStatus("Error! Retrying . . . (" + std::to_string(attempt) + ")");
}

MsgAnswer ShellReporter::Message(const std::string& text, const std::string& caption, MsgButtons buttons,
                                 MsgIcon icon) {
  return c_.ui.MessageBox(text, caption, buttons, icon);
}

void ShellReporter::CommStatus(const std::string& text) { c_.main.SetCommStatus(text); }
void ShellReporter::CommPort(const std::string& text) { c_.ui.SetCommPortText(text); }
void ShellReporter::LoaderControls(bool holding) { c_.main.SetLoaderControls(holding); }
void ShellReporter::Abort(const std::string& message) { c_.progress.AbortUpload(message); }
void ShellReporter::SearchResumes() { c_.search.EnableTimer(); }

void ShellReporter::On(const event::Progress& progress) { c_.progress.ShowProgress(progress); }
void ShellReporter::On(const event::Status& status) { c_.progress.ShowStatus(status.text); }
MsgAnswer ShellReporter::On(const event::Question& question) {
  return c_.ui.MessageBox(question.text, question.caption, question.buttons, question.kind);
}
void ShellReporter::On(const event::Planned& planned) { c_.ui.OnUpdate(planned); }

void ShellReporter::On(const event::WritingBegins&) {
  c_.app.UploadInProgress = true;
  c_.ui.SetProgressEnabled(false);
}

bool ShellReporter::WindowClosed() { return c_.app.ProgressWindowClosed; }

}  // namespace lagunor
