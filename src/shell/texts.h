#pragma once
// Fixed texts of the main window.

namespace lagunor::texts {

inline constexpr const char* kMainCaption = " Firmware Update Program";
inline constexpr const char* kDesignVersionText =
    "Click \"Go\" to update your Lagunor to firmware version: 00.00.00";
// The application's title: caption of the package-refused message box.
inline constexpr const char* kAppTitle = "Lagunor Firmware Update";


}  // namespace lagunor::texts
