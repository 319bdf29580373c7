/*
 * Stub shell: reports no desktop display and refuses to run the window.
 */
#include "platform/shell/desktop_shell.h"

namespace kh::platform {

bool desktop_display_available() { return false; }

Status run_desktop_shell(const DesktopShellSetup&) { return fail("the desktop window is not available"); }

}  // namespace kh::platform
