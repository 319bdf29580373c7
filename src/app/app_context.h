#pragma once
// The fixed description of the program the desktop shell needs before it opens anything: its
// identity, its one main window and the embedded front end.
#include <string>
#include <vector>

#include "core/result.h"

namespace kh {

struct AppIdentity {
  std::string product_name = "Kalvory Hub";
  std::string version = "3.0.4";
  std::string identifier = "com.kalvory.desktop";
  std::string package_name = "kalvory-desktop";
  std::string description = "Kalvory Desktop v3.0.4 Cross-Device Companion & AI Copilot";
  std::string authors = "Kalvory <support@kalvory.com>";
};

struct MainWindowSpec {
  std::string label = "main";
  std::string title = "Kalvory Hub";
  std::string start_page = "index.html";
  int width = 1240;
  int height = 840;
  int min_width = 960;
  int min_height = 640;
};

struct AppContext {
  AppIdentity identity;
  MainWindowSpec main_window;
  std::size_t asset_count = 0;  // files of the embedded front end
};

// Builds the context; fails when the embedded front end lacks its start page.
Result<AppContext> build_app_context();

// Builds it on a thread of its own with an 8 MiB stack, as the embedded table is large. A thread
// that cannot be started ends the program with "unable to create thread with 8MiB stack".
Result<AppContext> build_app_context_on_large_stack();

}  // namespace kh
