// The hub's side of the desktop shell: finds and loads kalvory-shell.so, and hands it the page's
// doors (the embedded files, the commands, the events) as plain functions.
#include "app/shell/desktop_shell.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "state/app_state.h"
#include "core/guarded.h"
#include "core/json_record.h"
#include "platform/open_external.h"
#include "app/shell/assets.h"
#include "app/shell/shell_module.h"

namespace kh::platform {

namespace {

// File name joined to the program's folder by desktop_shell_module_path when $KALVORY_SHELL_MODULE
// is unset or empty.
constexpr const char* kModuleFile = "kalvory-shell.so";

// Set only by load_module, and only after the entry point and every version and size check have
// passed; every forwarding function below reads it through module().
const ShellModuleApi* g_module = nullptr;

// Every forwarding call passes through here, so a call made before a successful load_desktop_shell
// stops the process instead of returning.
const ShellModuleApi& module() {
  if (g_module == nullptr) {
    // A caller skipped load_desktop_shell: a programming fault, not a run-time condition.
    std::fprintf(stderr, "[Kalvory Shell] the desktop shell module is not loaded\n");
    std::abort();
  }
  return *g_module;
}

// Resolves /proc/self/exe to the running executable and answers its folder; on any error it
// answers an empty path, which desktop_shell_module_path passes on and load_module reports as
// "cannot tell where the program lies".
std::filesystem::path program_folder() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

// The checks run in order: a path is known, it names a regular file, dlopen binds every symbol at
// once (RTLD_NOW), the entry symbol exists, and the table it answers matches this build. On any
// failure g_module stays null and the error text says which step failed.
Status load_module() {
  const std::filesystem::path path = desktop_shell_module_path();
  if (path.empty()) return fail("cannot tell where the program lies");
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return fail("no shell module at " + path.string());
  // Never closed: GTK and WebKit cannot be unloaded once started.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail("cannot load " + path.string() + ": " + (why != nullptr ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<ShellModuleEntry>(dlsym(handle, kShellModuleEntry));
  if (entry == nullptr) return fail(path.string() + " is no Kalvory shell module");
  const ShellModuleApi* api = entry();
  // The version and all three record sizes must match, because the hub and the module exchange
  // ShellModuleApi, ShellWindowSetup and ShellRunSetup by layout; a module built against a
  // different shell_module.h is refused here.
  if (api == nullptr || api->version != kShellModuleVersion || api->api_size != sizeof(ShellModuleApi) ||
      api->window_setup_size != sizeof(ShellWindowSetup) || api->run_setup_size != sizeof(ShellRunSetup))
    return fail(path.string() + " belongs to another build of the hub");
  g_module = api;
  return {};
}

// Builds the call that answers the page; the && guard skips it when the page has not defined
// window.__kalvoryShell. For id 7, ok false and value_json "\"bad\"" the text is
// window.__kalvoryShell && window.__kalvoryShell.reply(7, false, "bad"). value_json is spliced in
// as it stands, so it must already be JSON text.
std::string reply_script(long long id, bool ok, const std::string& value_json) {
  return "window.__kalvoryShell && window.__kalvoryShell.reply(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + value_json + ")";
}

// A command from the page: {"id": N, "command": NAME, "args": {...}}; the answer goes back as a
// call of the page's receiver.
void answer_page_message(const DesktopShellSetup& setup, const std::string& text,
                         std::function<void(const std::string&)> run_script) {
  // Text that does not parse, a message that is not an object, an id that is not an integer or a
  // command that is not a string is dropped without a reply, since there is no id to answer.
  auto parsed = json_record::parse_json_noting_repeats(text);
  if (!parsed) return;
  nlohmann::json& message = parsed->value;
  if (!message.is_object() || !message["id"].is_number_integer() || !message["command"].is_string()) return;
  long long id = message["id"].get<long long>();
  std::string command = message["command"].get<std::string>();
  CommandPayload payload;
  // Missing args become an empty object; keys repeated below /args are passed along so the command
  // can tell about them.
  payload.value = message.contains("args") ? message["args"] : nlohmann::json::object();
  payload.repeated_keys = json_record::repeats_under(parsed->duplicates, "/args");

  // Captures run_script and id by value, since dispatch may call it later and on another thread;
  // an error is sent as a JSON string with ok false.
  CommandResponder respond = [run_script, id](CommandReply answer) {
    if (!answer) {
      run_script(reply_script(id, false, json_record::dump_compact(nlohmann::json(answer.error()))));
      return;
    }
    // Text from the clock or a service may hold bytes that are not UTF-8: written as U+FFFD.
    run_script(reply_script(id, true, json_record::dump_compact(*answer)));
  };
  // A missing dispatcher and a name dispatch rejects both answer with the unknown-command error,
  // so the page gets a reply for that id either way.
  if (!setup.dispatch || !setup.dispatch(command, std::move(payload), respond))
    respond(fail(unknown_command_text(command)));
}

// An empty path is served as "/". The "not found: " prefix matters: serve_scheme_request in the
// module turns it into a not-found error instead of a general failure.
Result<ShellAsset> serve_asset(const std::string& path) {
  const EmbeddedAsset* asset = find_embedded_asset(path.empty() ? "/" : path);
  if (asset == nullptr) return fail("not found: " + path);
  auto bytes = inflate_asset(*asset);
  if (!bytes) return Error{bytes.error()};
  ShellAsset out;
  out.bytes = std::move(*bytes);
  out.media_type = std::string(asset->media_type);
  out.headers = {{"Content-Type", out.media_type},
                 {"Content-Security-Policy", content_security_policy(std::nullopt)},
                 {"X-Content-Type-Options", "nosniff"}};
  return out;
}

// Packs the hub's services into plain functions for the module; the message handler captures a
// copy of setup, so it does not depend on the caller's record living on.
ShellWindowSetup window_setup(const DesktopShellSetup& setup) {
  ShellWindowSetup out;
  out.layout = setup.context.main_window;
  out.icon = clock_face_icon();
#ifndef NDEBUG
  // The web inspector is offered only in builds without NDEBUG.
  out.developer_extras = true;
#endif
  out.page.serve_asset = serve_asset;
  out.page.on_message = [setup](const std::string& text, std::function<void(const std::string&)> run_script) {
    answer_page_message(setup, text, std::move(run_script));
  };
  std::shared_ptr<EventHub> events = setup.events;
  // Called once per window with that window's script runner; the function it answers removes the
  // sink and is what the window's destructor calls. Without an event hub both steps do nothing.
  out.page.subscribe_events = [events](std::function<void(const std::string&)> run_script) -> std::function<void()> {
    if (!events) return [] {};
    std::uint64_t sink = add_event_sink(*events, [run_script](const std::string& message) {
      run_script("window.__kalvoryShell && window.__kalvoryShell.event(" + message + ")");
    });
    return [events, sink] { remove_event_sink(*events, sink); };
  };
  // Off the window's thread: the opener is given a moment to report a failure, which only the log
  // can show (the page has already gone on).
  out.page.open_link = [](const std::string& url) {
    // A detached thread lets the window's handler return at once; the outcome is only written to
    // stderr, under run_guarded with the label "open link".
    std::thread([url] {
      run_guarded("open link", [&] {
        if (auto opened = open_external(url); !opened)
          std::fprintf(stderr, "[Kalvory Shell] the link could not be opened: %s\n", opened.error().c_str());
      });
    }).detach();
  };
  return out;
}

}  // namespace

// An unset and an empty variable both count as absent; either one being non-empty is enough.
bool desktop_display_named() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

std::filesystem::path desktop_shell_module_path() {
  const char* chosen = std::getenv("KALVORY_SHELL_MODULE");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  std::filesystem::path folder = program_folder();
  return folder.empty() ? folder : folder / kModuleFile;
}

// call_once makes concurrent first callers wait for a single load; its outcome, success or error,
// is kept and answered to every later call, so a failed load is not tried again.
Status load_desktop_shell() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] { outcome = load_module(); });
  return outcome;
}

// The environment test comes first, so the module is asked only when a display is named; module()
// still requires the module loaded.
bool desktop_display_available() { return desktop_display_named() && module().display_available(); }

Status run_desktop_shell(const DesktopShellSetup& setup) {
  ShellRunSetup run;
  run.window = window_setup(setup);
  std::shared_ptr<AppState> state = setup.state;
  // Stores the module's show and visibility functions in the shared state when run_shell hands
  // them over after opening the window; exit_app is filled here, before the module runs.
  run.on_controls = [state](ShellRunControls controls) {
    state->shell.show_main_window = std::move(controls.show_main_window);
    state->shell.main_window_visible = std::move(controls.main_window_visible);
  };
  auto exit = setup.exit;
  state->shell.exit_app = [exit](int status) { exit(status); };
  run.setup = setup.setup;
  // Deferred in a lambda, so the icon is stored only when build_tray asks for it.
  run.store_tray_icon = [] { return store_tray_icon(); };
  return module().run_shell(run);
}

std::shared_ptr<MainWindow> open_main_window(const DesktopShellSetup& setup) {
  return module().open_window(window_setup(setup));
}

bool main_window_loaded(const MainWindow& window) { return module().window_loaded(window); }
bool main_window_shown(const MainWindow& window) { return module().window_shown(window); }
std::optional<IconImage> main_window_icon(const MainWindow& window) { return module().window_icon(window); }
void show_main_window(MainWindow& window) { module().show_window(window); }
void request_main_window_close(MainWindow& window) { module().request_close(window); }

void run_page_script(MainWindow& window, const std::string& body, std::function<void(Result<std::string>)> done) {
  module().run_page_script(window, body, std::move(done));
}

void run_on_main_thread(std::function<void()> work) { module().run_on_main_thread(std::move(work)); }

bool iterate_main_loop(bool may_block) { return module().iterate_main_loop(may_block); }

}  // namespace kh::platform
