#pragma once
// Fixed texts of the main window.

namespace lagunor::texts {

inline constexpr const char* kMainCaption = " Firmware Update Program";
inline constexpr const char* kDesignVersionText =
    "Click \"Go\" to update your Lagunor to firmware version: 00.00.00";
// The application's title: caption of the package-refused message box.
inline constexpr const char* kAppTitle = "Lagunor Firmware Update";

// Shown when the instrument is connected but this build has no upload engine.
inline constexpr const char* kEngineUnavailable =
    "The upload engine is not available in this build of the program. Nothing was written to the "
    "instrument; it will now be released.";
inline constexpr const char* kEngineUnavailableCaption = "Upload not available";

}  // namespace lagunor::texts
