#pragma once
// What the desktop shell runs once while the application is built (the tray, the LAN realtime
// listener, the speech-status check, the background tick), and the tray's menu handler.
#include <functional>
#include <memory>
#include <string>

#include "state/tray_menu.h"
#include "core/result.h"

namespace kh {

struct AppState;

struct SetupInputs {
  std::string language;    // for the tray labels
  std::string asr_locale;  // for the speech-status check
};

// The four items of a tray menu that the shell built.
struct TrayItems {
  TrayItem status;
  TrayItem mute;
  TrayItem open;
  TrayItem quit;
};

// Builds the tray (id, image, tooltip, the menu of the labels) and routes menu events by item id
// to `on_menu`; answers the items, or the error that fails start-up.
using TrayBuilder = std::function<Result<TrayItems>(const TrayLabels& labels,
                                                    std::function<void(const std::string& item_id)> on_menu)>;

// The setup hook. Without a tray (headless) the tray steps are skipped.
Status setup_hook(const std::shared_ptr<AppState>& state, const SetupInputs& inputs, const TrayBuilder* build_tray);

// A tray menu event by item id: "tray_open" shows the window, "tray_quit" ends the application
// with status 0, "tray_mute" toggles the clock's mute; anything else does nothing.
void on_tray_menu_event(const std::shared_ptr<AppState>& state, const std::string& item_id);

}  // namespace kh
