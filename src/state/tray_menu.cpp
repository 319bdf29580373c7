/*
 * Builds the tray's texts in one of three language columns and formats the status line from a
 * clock snapshot. It pushes texts and the mute check mark to the tray items through the setters
 * the shell filled. Each update reads the item out of its cell and skips it when the cell holds
 * nothing or the needed setter is empty.
 */
#include "state/tray_menu.h"

#include <fmt/format.h>

#include "state/app_state.h"
#include "core/language.h"

namespace kh {

namespace {

enum class Column { en, zh_cn, zh_tw };

// Any language that does not normalise to zh-TW or zh-CN gets the English column.
Column column_for(const std::string& language) {
  std::string lang = normalize_app_language(language);
  if (lang == "zh-TW") return Column::zh_tw;
  if (lang == "zh-CN") return Column::zh_cn;
  return Column::en;
}

const char* pick(Column c, const char* en, const char* zh_cn, const char* zh_tw) {
  switch (c) {
    case Column::zh_cn: return zh_cn;
    case Column::zh_tw: return zh_tw;
    default: return en;
  }
}

// Link kinds other than these three get a generic online word in the column's language.
std::string link_label(const std::string& via, Column c) {
  if (via == "usb") return "USB";
  if (via == "http") return "Wi-Fi";
  if (via == "usb+http") return "USB + Wi-Fi";
  return pick(c, "Online", "在线", "線上");
}

// Runs `change` on the item a tray cell holds; nothing when the cell is empty or broken.
void with_item(Cell<std::optional<TrayItem>>& cell, const std::function<void(const TrayItem&)>& change) {
  auto item = cell.read();
  if (item && *item) change(**item);
}

}  // namespace

TrayLabels tray_labels(const std::string& language) {
  Column c = column_for(language);
  return TrayLabels{
      pick(c, "Status: Searching for Kalvory Hardware...", "状态: 正在检测 Kalvory 设备...",
           "狀態: 正在偵測 Kalvory 裝置..."),
      pick(c, "Mute Device", "静音设备", "靜音裝置"),
      pick(c, "Open Console", "打开控制台", "開啟控制台"),
      pick(c, "Quit Kalvory Hub", "退出 Kalvory Hub", "結束 Kalvory Hub"),
  };
}

std::string tray_status_text(const GlintState& s, const std::string& language) {
  Column c = column_for(language);
  if (!s.connected) return pick(c, "Status: Kalvory Clock Offline", "状态: 未连接 Kalvory 闹钟", "狀態: 未連接 Kalvory 鬧鐘");
  std::string link = link_label(s.via, c);
  // With valid readings, the temperature shows one decimal and the humidity none: 21.46 and 48.6
  // become "21.5°C 49%".
  if (s.env_valid) {
    const char* format = pick(c, "Status: Connected ({}) · {:.1f}°C {:.0f}%", "状态: 已连接 ({}) · {:.1f}°C {:.0f}%",
                              "狀態: 已連接 ({}) · {:.1f}°C {:.0f}%");
    // The format is chosen at run time, so it goes through fmt::runtime and a bad placeholder
    // would only fail when formatted.
    return fmt::format(fmt::runtime(format), link, s.temp_c, s.rh_pct);
  }
  const char* format = pick(c, "Status: Connected ({}) · {}", "状态: 已连接 ({}) · {}", "狀態: 已連接 ({}) · {}");
  // Without valid readings, the clock's interface state takes the place of the readings.
  return fmt::format(fmt::runtime(format), link, s.ui_state);
}

void refresh_tray_status(AppState& state, const GlintState& snapshot, const std::string& language) {
  with_item(state.tray_status_item, [&](const TrayItem& item) {
    if (item.set_text) item.set_text(tray_status_text(snapshot, language));
  });
  with_item(state.tray_mute_item, [&](const TrayItem& item) {
    if (item.set_checked) item.set_checked(snapshot.muted);
  });
}

void apply_tray_language(AppState& state, const std::string& language) {
  TrayLabels labels = tray_labels(language);
  // The status item is left out here; its text comes from refresh_tray_status.
  auto relabel = [](Cell<std::optional<TrayItem>>& cell, const std::string& text) {
    with_item(cell, [&](const TrayItem& item) {
      if (item.set_text) item.set_text(text);
    });
  };
  relabel(state.tray_mute_item, labels.mute);
  relabel(state.tray_open_item, labels.open);
  relabel(state.tray_quit_item, labels.quit);
}

}  // namespace kh
