// Words the panel, the glasses and the release tooling key on. The panel's
// web files come from outside the program and may test for "macos", so the
// panel-facing words stay as they are on every platform.
#pragma once

namespace bv {

inline constexpr const char* kAppVersion = "0.2.8";
// `platform` of the application settings and of installed applications.
inline constexpr const char* kPanelPlatformWord = "macos";
// `dataset.shell` in the panel's start-up script.
inline constexpr const char* kPanelShellWord = "macos";
inline constexpr const char* kBundleId = "com.tovanek.brimvale.panel";

}  // namespace bv
