#pragma once
// The tray's menu as the rest of the hub sees it: the four items that can change after start-up,
// their texts in the three interface languages, and the status line rewritten from the clock
// snapshot. The desktop shell builds the real menu and fills the items' setters.
#include <array>
#include <functional>
#include <string>

namespace kh {

struct AppState;
struct GlintState;

// A menu item whose text and check mark can be changed from any thread (the shell carries the
// change out on its main thread).
struct TrayItem {
  std::function<void(const std::string&)> set_text;
  std::function<void(bool)> set_checked;
};

inline constexpr const char* kTrayId = "kalvory-tray";
inline constexpr const char* kTrayTooltip = "Kalvory Hub v3.0.4";

struct TrayLabels {
  std::string status;
  std::string mute;
  std::string open;
  std::string quit;
};

// The four labels (status, mute, open, quit) for an interface language.
TrayLabels tray_labels(const std::string& language);

// The status line for a snapshot in an interface language.
std::string tray_status_text(const GlintState& snapshot, const std::string& language);

// Rewrites the status line and the mute check mark from a snapshot.
void refresh_tray_status(AppState& state, const GlintState& snapshot, const std::string& language);

// Relabels mute, open and quit after a language change (the status line follows with
// refresh_tray_status).
void apply_tray_language(AppState& state, const std::string& language);

}  // namespace kh
