#pragma once
// The two windows as designed: captions, client sizes and controls in twips
// (1440 to the inch), fonts, texts, tool tips and tab order. Both desktop
// front ends (Qt on Linux, Win32 on Windows) build their windows from this
// one description.
#include <span>
#include <string_view>

namespace lagunor::layout {

enum class Kind { Label, Button, ProgressBar };

struct Control {
  std::string_view Name;
  layout::Kind Kind;
  std::string_view Text;  // at design time
  int Left, Top, Width, Height;
  double Points;          // "MS Sans Serif" at this size
  bool Centred;           // labels: centred text
  int TabIndex;          // buttons: the tab order; -1 for none
  std::string_view Tooltip;
};

struct Window {
  std::string_view Caption;
  int Width, Height;  // the client area (the progress window's above its status bar)
  std::span<const Control> Controls;
};

// The controls' own font where the design gives none.
inline constexpr double kDefaultPoints = 8.25;

inline constexpr Control kInterfaceControls[] = {
    {"Label1", Kind::Label, "Brenvale ", 720, 120, 3255, 375, 13.5, true, -1, ""},
    {"Label2", Kind::Label, "Firmware Update Program", 720, 720, 3375, 495, 12, true, -1, ""},
    {"lblNewVersion", Kind::Label, "Click \"Go\" to update your Lagunor to firmware version: 00.00.00", 720, 1200,
     3495, 735, 9.75, true, -1, ""},
    {"cmdGo", Kind::Button, "Go", 840, 2040, 3015, 375, kDefaultPoints, false, 0, ""},
    {"lblCommStatus", Kind::Label, "", 240, 2520, 4215, 495, kDefaultPoints, true, -1, ""},
    {"cmdExit", Kind::Button, "Exit", 3240, 3000, 1215, 495, kDefaultPoints, false, 1, "Click here to exit"},
    {"lblCommPort", Kind::Label, "Comm: (auto)", 360, 3120, 1215, 255, kDefaultPoints, false, -1,
     "Which communications port is currently being used."},
};

inline constexpr Window kInterface{" Firmware Update Program", 4620, 3675, kInterfaceControls};

inline constexpr Control kUploadStatusControls[] = {
    {"ProgressBar", Kind::ProgressBar, "", 240, 240, 4695, 255, kDefaultPoints, false, -1, ""},
};

inline constexpr Window kUploadStatus{" Upload in progress", 5220, 615, kUploadStatusControls};

// A control of a window by name (the description's own names only).
constexpr const Control& Find(const Window& window, std::string_view name) {
  for (const Control& c : window.Controls) {
    if (c.Name == name) return c;
  }
  return window.Controls.front();  // not reached for the names above
}

}  // namespace lagunor::layout
