#pragma once
// The upload progress window's logic: its status and abort routines and its
// modal lifecycle (the window itself is drawn by the front end).
#include <string>

#include "link/host.h"

namespace lagunor {

class Core;

class ProgressWindow {
 public:
  explicit ProgressWindow(Core& core) : c_(core) {}

  void ShowStatus(const std::string& text);
  void AbortUpload(const std::string& message);

  // Shows the window and waits, running events, until it has been closed.
  void ShowModal();
  // Form_QueryUnload: false when closing is refused.
  bool QueryUnload();
  // Form_Unload.
  void Unload();
  bool Loaded() const { return loaded_; }

 private:
  void Timer1Fired();
  Core& c_;
  bool loaded_ = false;
  bool timer_armed_ = false;
  TimerId timer_ = 0;
};

}  // namespace lagunor
