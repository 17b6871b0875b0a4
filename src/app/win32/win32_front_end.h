#pragma once
// The Windows desktop front end: the main window and the progress window
// built from the shared window description, message boxes (MessageBoxW), and
// the core wired to them. One thread: the core's waits run the windows'
// messages through the host.
#include <memory>
#include <string>

#include "host/win32/win32_host.h"
#include "shell/core.h"
#include "shell/dialogs.h"
#include "shell/update_record.h"

namespace lagunor::win32 {

class FrontEnd final : public UserDialogs {
 public:
  FrontEnd(Win32Host& host, SerialPort& port);
  ~FrontEnd() override;
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Startup; the main window appears centred when it succeeds.
  StartupResult Load(const StartupOptions& options);
  // Runs until the main window has closed.
  void Run();

 private:
  // Every box and window of the core goes through it to this front end:
  // what an update shows is in its history record.
  UpdateWatch watch_{*this};

 public:
  lagunor::Core Core;

  // UserDialogs
  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override;
  void SetCommStatusText(const std::string& text) override;
  void SetCommPortText(const std::string& text) override;
  void SetButtonsEnabled(bool enabled) override;
  void SetVersionText(const std::string& text) override;
  void SetMainCaption(const std::string& text) override;
  void ShowProgressWindow() override;
  void CloseProgressWindow() override;
  void SetProgressEnabled(bool enabled) override;
  void SetProgressCaption(const std::string& text) override;
  void SetProgressStatusText(const std::string& text) override;
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgressValue(int value) override;

 private:
  struct Windows;
  static LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK ProgressProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void Go();
  // The history record of the update that just ended.
  void RecordInHistory(const UpdateReport& report);
  void EndProgram();

  Win32Host& host_;
  std::unique_ptr<Windows> w_;
  bool go_running_ = false;
  bool ended_ = false;
};

}  // namespace lagunor::win32
