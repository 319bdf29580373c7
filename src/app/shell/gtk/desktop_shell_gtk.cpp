// The shell module (kalvory-shell.so): GTK, WebKitGTK and AppIndicator live here only. It links
// nothing of the hub and uses only the records of shell_module.h; every service of the hub reaches
// it as a function.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>

#include "app/shell/shell_module.h"

namespace kh::platform {

namespace {

// The scheme registered on the shared web context; kOrigin is its page origin: on_decide_policy
// lets only navigations beginning with it through, and open_main_window loads start_page under it.
constexpr const char* kScheme = "kalvory";
constexpr const char* kOrigin = "kalvory://app/";

// Source callback for run_on_main_thread: runs the boxed function once, G_SOURCE_REMOVE stops it
// repeating, and delete_function frees the box.
gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// On the default main context, g_main_context_invoke_full runs the function at once when the
// calling thread owns that context and queues it otherwise; the heap copy is freed by
// delete_function in both cases.
void run_on_main_thread(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(work)),
                             delete_function);
}

// gtk_init_check initialises GTK when it succeeds, which is why this must come before any other
// GTK call.
bool display_available() { return gtk_init_check(nullptr, nullptr); }

// may_block is passed straight to GLib; the answer tells whether any source was dispatched during
// the turn.
bool iterate_main_loop(bool may_block) { return g_main_context_iteration(nullptr, may_block ? TRUE : FALSE); }

// A reference on the view that scripts from other threads hold; it is given back on the main
// thread, as GTK objects must be.
using ViewRef = std::shared_ptr<WebKitWebView>;
// Takes an extra GObject reference; the deleter posts the unref to the main thread, so the last
// copy of the ref may be dropped on any thread.
ViewRef view_ref(WebKitWebView* view) {
  g_object_ref(view);
  return ViewRef(view, [](WebKitWebView* v) { run_on_main_thread([v] { g_object_unref(v); }); });
}

// Held by a shared_ptr whose raw pointer is the user data of the window's and view's signal
// handlers. shown is atomic because the visibility control built in run_shell reads it from
// outside the main thread.
struct MainWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::atomic<bool> shown{false};
  ShellPage page;
  std::function<void()> stop_events;

  // The event sink is removed before the window is destroyed, so no event script is queued for a
  // window that is being torn down.
  ~MainWindow() {
    if (stop_events) stop_events();
    if (window != nullptr) gtk_widget_destroy(window);
  }
};

namespace {

// The program's icon on a window; the pixbuf owns a copy of the pixels.
void set_window_icon(GtkWindow* window, const IconImage& image) {
  // Wraps the caller's pixels without copying them, 8 bits per channel with alpha, rows of width*4
  // bytes (128 for a 32-pixel width); the copy that follows owns its own pixels, so image may go
  // away once this returns.
  GdkPixbuf* view = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                             image.width * 4, nullptr, nullptr);
  if (view == nullptr) return;
  GdkPixbuf* icon = gdk_pixbuf_copy(view);
  g_object_unref(view);
  if (icon == nullptr) return;
  // The window takes its own reference to the icon, so ours is dropped right after.
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

void finish_with_error(WebKitURISchemeRequest* request, gint code, const std::string& text) {
  GError* error = g_error_new(G_IO_ERROR, code, "%s", text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves the embedded front end on kalvory://app/.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // data is the static ShellPage kept in shell_web_context, reassigned whenever a window is
  // opened.
  const ShellPage& page = *static_cast<const ShellPage*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = page.serve_asset(path != nullptr ? path : "/");
  if (!asset) {
    // Error texts that begin with "not found" become G_IO_ERROR_NOT_FOUND; every other error
    // becomes G_IO_ERROR_FAILED.
    finish_with_error(request, asset.error().rfind("not found", 0) == 0 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_FAILED,
                      asset.error());
    return;
  }
  // The bytes move into a heap string owned by the GBytes; its free function deletes the string
  // once the last reference goes, so the stream can still read after this function returns.
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* data_bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                  [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data_bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the stream hold their own references by now, so the three local references are
  // given back.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data_bytes);
}

// No cancellable and no callback: the script's result and any error it raises are discarded.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The answered function may be called from any thread; each call copies the script and evaluates
// it on the main thread, and every copy of the function keeps the view referenced through the
// ViewRef.
std::function<void(const std::string&)> script_runner(WebKitWebView* view) {
  ViewRef ref = view_ref(view);
  return [ref](const std::string& script) { run_on_main_thread([ref, script] { evaluate(ref.get(), script); }); };
}

// A command from the page; the hub answers with a script.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* win = static_cast<MainWindow*>(data);
  // The posted value is turned into text; a null conversion is passed on as empty text.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  // Each message gets a fresh runner, so every reply holds its own reference on the view.
  if (win->page.on_message) win->page.on_message(message, script_runner(win->view));
}

// Only the embedded front end runs in the window; web links open in the browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Other decision types, such as responses, answer FALSE so WebKit applies its default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  // Only navigations inside the window that begin with kOrigin are used. A new-window request,
  // even for kOrigin, is ignored; an http or https target is first handed to open_link, and any
  // other scheme is simply ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.rfind(kOrigin, 0) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  const auto* win = static_cast<const MainWindow*>(data);
  if ((target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0) && win->page.open_link)
    win->page.open_link(target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Set at the first finished load and never cleared.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<MainWindow*>(data)->loaded = true;
}

// Also reached from the synthetic delete event of request_main_window_close, so both kinds of
// close only hide the window.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  gtk_widget_hide(widget);
  static_cast<MainWindow*>(data)->shown = false;
  return TRUE;  // the close is cancelled: the hub lives on in the tray
}

// The page is one small single-page application: WebKit is asked to keep little memory for it.
// The web process frees its caches early under a low limit, the network process likewise, and
// nothing is cached for going back and forth between pages.
WebKitMemoryPressureSettings* lean_memory_settings() {
  // The limit is 160 MB and the thresholds are fractions of it: caches are freed gently from 0.4
  // (64 MB) and strictly from 0.6 (96 MB), with use checked every 5 seconds.
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 160);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.6);
  webkit_memory_pressure_settings_set_poll_interval(settings, 5.0);
  return settings;
}

// served is reassigned on every call, so scheme requests use the page functions of the latest
// window, while the context itself is built once.
WebKitWebContext* shell_web_context(const ShellPage& page) {
  // One context for the life of the process, serving the page of the first window; a later
  // window (tests open one after another) serves through the same hub functions.
  static ShellPage served;
  served = page;
  static WebKitWebContext* context = [] {
    WebKitMemoryPressureSettings* network = lean_memory_settings();
    // The network-process settings are applied before the context is created.
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);
    WebKitMemoryPressureSettings* web = lean_memory_settings();
    auto* c = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr));
    webkit_memory_pressure_settings_free(web);
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme handler gets the address of the static served record, which lives for the whole
    // process; registering the scheme as secure and CORS-enabled lets its pages count as a secure
    // origin.
    webkit_web_context_register_uri_scheme(c, kScheme, serve_scheme_request, &served, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return c;
  }();
  return context;
}

// What the page needs of WebKit (scripts, Web Audio, the microphone, the canvas, the clipboard)
// and nothing it does not.
WebKitSettings* page_settings(bool developer_extras) {
  // Developer extras follow ShellWindowSetup; the page cache is off, in line with the
  // document-viewer cache model.
  return webkit_settings_new_with_settings(
      "enable-developer-extras", developer_extras ? TRUE : FALSE,
      "enable-page-cache", FALSE,
      "enable-webgl", FALSE,
      "enable-webaudio", TRUE,
      "enable-media-stream", TRUE,
      "enable-mediasource", FALSE,
      "enable-encrypted-media", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      "javascript-can-access-clipboard", TRUE,
      "enable-write-console-messages-to-stdout", FALSE,
      nullptr);
}

// The page may use the microphone (voice input); it asks for nothing else.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Only audio-only user media is granted; a request that also asks for video, and every other
  // kind of permission, is denied. Answering TRUE marks the request as handled either way.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// Order matters: the message handler is registered before the view is built with it, all signals
// are connected before the first load, and events are subscribed before load_uri; events that
// arrive before the page defines window.__kalvoryShell are skipped by the guard in the event
// script.
std::shared_ptr<MainWindow> open_main_window(const ShellWindowSetup& setup) {
  auto win = std::make_shared<MainWindow>();
  win->page = setup.page;
  const MainWindowSpec& layout = setup.layout;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "kalvory");
  g_signal_connect(content, "script-message-received::kalvory", G_CALLBACK(on_script_message), win.get());
  WebKitSettings* settings = page_settings(setup.developer_extras);
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_web_context(setup.page),
                                           "user-content-manager", content, "settings", settings, nullptr));
  // The view keeps its own references to the settings and the content manager, so ours are
  // dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
  g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win.get());
  g_signal_connect(win->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // layout.label becomes the widget name.
  gtk_widget_set_name(win->window, layout.label.c_str());
  gtk_window_set_title(GTK_WINDOW(win->window), layout.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win->window), layout.width, layout.height);
  GdkGeometry hints{};
  hints.min_width = layout.min_width;
  hints.min_height = layout.min_height;
  // Only the minimum size is enforced; the default size applies when the window first opens.
  gtk_window_set_geometry_hints(GTK_WINDOW(win->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
  g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete), win.get());
  set_window_icon(GTK_WINDOW(win->window), setup.icon);

  if (setup.page.subscribe_events) win->stop_events = setup.page.subscribe_events(script_runner(win->view));

  webkit_web_view_load_uri(win->view, (std::string(kOrigin) + layout.start_page).c_str());
  gtk_widget_show_all(win->window);
  win->shown = true;
  return win;
}

bool main_window_loaded(const MainWindow& window) { return window.loaded; }
bool main_window_shown(const MainWindow& window) { return window.shown; }

// Only 8-bit RGBA pixbufs are read; any other icon answers nullopt. Rows are copied one by one
// because the rowstride may be wider than width*4.
std::optional<IconImage> main_window_icon(const MainWindow& window) {
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window.window));
  if (icon == nullptr || gdk_pixbuf_get_n_channels(icon) != 4 || gdk_pixbuf_get_bits_per_sample(icon) != 8)
    return std::nullopt;
  IconImage image{gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon), {}};
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  for (int y = 0; y < image.height; ++y)
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
  return image;
}

void show_main_window(MainWindow& window) {
  // Un-minimises, maps, then raises and focuses, in that order.
  gtk_window_deiconify(GTK_WINDOW(window.window));
  gtk_widget_show(window.window);
  gtk_window_present(GTK_WINDOW(window.window));
  window.shown = true;
}

void request_main_window_close(MainWindow& window) {
  // A synthetic GDK_DELETE sent through gtk_main_do_event takes the same path as a close from the
  // window manager, ending in on_delete. The window reference is taken because freeing the event
  // gives back the reference the event holds.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window.window)));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

namespace {

// Boxes the callback as user data for the async call; on_script_done takes it over with
// unique_ptr, so it is freed on both the success and the error path.
struct ScriptJob {
  std::function<void(Result<std::string>)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "script failed";
    if (error != nullptr) g_error_free(error);
    job->done(fail(message));
    return;
  }
  // The result is written as compact JSON (indent 0); a conversion that yields nothing answers
  // "null".
  gchar* json = jsc_value_to_json(value, 0);
  std::string text = json != nullptr ? json : "null";
  g_free(json);
  g_object_unref(value);
  job->done(text);
}

}  // namespace

// body is the body of an async function with no arguments, run in the default world and with no
// cancellable; done runs from on_script_done.
void run_page_script(MainWindow& window, const std::string& body, std::function<void(Result<std::string>)> done) {
  webkit_web_view_call_async_javascript_function(window.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_script_done,
                                                 new ScriptJob{std::move(done)});
}

// ---- tray ----

namespace {

struct TrayMenuItem {
  GtkWidget* widget = nullptr;
  gulong handler = 0;
};

// An extra reference keeps the widget alive for the answered closures, which may be called from
// any thread and post their changes to the main thread. set_checked is filled only for check
// items, and it blocks the activate handler so the change does not reach on_menu.
TrayItem tray_item(TrayMenuItem item) {
  GtkWidget* widget = item.widget;
  g_object_ref(widget);
  TrayItem out;
  out.set_text = [widget](const std::string& text) {
    run_on_main_thread([widget, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str()); });
  };
  if (GTK_IS_CHECK_MENU_ITEM(widget)) {
    gulong handler = item.handler;
    out.set_checked = [widget, handler](bool on) {
      run_on_main_thread([widget, handler, on] {
        g_signal_handler_block(widget, handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), on);
        g_signal_handler_unblock(widget, handler);
      });
    };
  }
  return out;
}

struct MenuCallback {
  std::function<void(const std::string&)> on_menu;
  std::string id;
  gulong handler = 0;
};

// Example: the mute mark is off and the user clicks it; GTK turns it on, this handler turns it
// back off, then on_menu("tray_mute") runs, and the mark turns on only when set_checked(true) is
// called later.
void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* cb = static_cast<MenuCallback*>(data);
  // The mute mark shows the stored value: GTK toggled it already, so put it back until the
  // change has been applied and the mark is set from the clock snapshot.
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    g_signal_handler_block(item, cb->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    g_signal_handler_unblock(item, cb->handler);
  }
  cb->on_menu(cb->id);
}

TrayMenuItem add_menu_item(GtkWidget* menu, GtkWidget* widget, const std::string& id,
                           const std::function<void(const std::string&)>& on_menu) {
  // Freed by the closure's destroy notify once the handler is disconnected or the widget is
  // destroyed.
  auto* cb = new MenuCallback{on_menu, id};
  cb->handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), cb,
                                      [](gpointer d, GClosure*) { delete static_cast<MenuCallback*>(d); },
                                      GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  return TrayMenuItem{widget, cb->handler};
}

Result<TrayItems> build_tray(const TrayLabels& labels, std::function<void(const std::string&)> on_menu,
                             const std::function<Result<std::filesystem::path>()>& store_tray_icon) {
  GtkWidget* menu = gtk_menu_new();
  TrayMenuItem status = add_menu_item(menu, gtk_menu_item_new_with_label(labels.status.c_str()), "tray_status", on_menu);
  // The status item only shows text; it cannot be chosen.
  gtk_widget_set_sensitive(status.widget, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  TrayMenuItem mute = add_menu_item(menu, gtk_check_menu_item_new_with_label(labels.mute.c_str()), "tray_mute", on_menu);
  TrayMenuItem open = add_menu_item(menu, gtk_menu_item_new_with_label(labels.open.c_str()), "tray_open", on_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  TrayMenuItem quit = add_menu_item(menu, gtk_menu_item_new_with_label(labels.quit.c_str()), "tray_quit", on_menu);
  gtk_widget_show_all(menu);

  // The icon file must be stored before the indicator is created; if storing fails, no indicator
  // is made and the error is answered.
  auto icons = store_tray_icon();
  if (!icons) return fail("cannot store the tray icon: " + icons.error());
  AppIndicator* indicator = app_indicator_new_with_path(kTrayId, kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icons->c_str());
  if (indicator == nullptr) return fail("cannot create the tray icon");
  app_indicator_set_title(indicator, kTrayTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // AppIndicator reports no left click: a middle click opens the window, as "Open Console" does.
  app_indicator_set_secondary_activate_target(indicator, open.widget);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The order matches TrayItems: status, mute, open, quit.
  return TrayItems{tray_item(status), tray_item(mute), tray_item(open), tray_item(quit)};
}

}  // namespace

namespace {

// The steps run in order: window, controls, signal sources, then the setup hook with the tray
// builder; gtk_main runs only if the hook succeeds, and otherwise its error is answered without
// entering the loop.
Status run_shell(const ShellRunSetup& setup) {
  std::shared_ptr<MainWindow> window = open_main_window(setup.window);
  MainWindow* win = window.get();
  if (setup.on_controls) {
    // The show control posts to the main thread, so it may be called from any thread; the
    // visibility control reads the atomic flag directly.
    setup.on_controls(ShellRunControls{[win] { run_on_main_thread([win] { show_main_window(*win); }); },
                                       [win] { return win->shown.load(); }});
  }
  // SIGINT and SIGTERM are delivered as main-loop sources, so gtk_main_quit runs on the main
  // thread; each source removes itself after its first signal.
  for (int signal_number : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal_number, [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  auto store_icon = setup.store_tray_icon;
  TrayBuilder tray = [store_icon](const TrayLabels& labels, std::function<void(const std::string&)> on_menu) {
    return build_tray(labels, std::move(on_menu), store_icon);
  };
  if (auto set = setup.setup(tray); !set) return set;
  gtk_main();
  return {};
}

// The function table handed to the hub; the hub reaches this module's functions only through it.
const ShellModuleApi kApi{
    .display_available = display_available,
    .run_shell = run_shell,
    .open_window = open_main_window,
    .window_loaded = main_window_loaded,
    .window_shown = main_window_shown,
    .window_icon = main_window_icon,
    .show_window = show_main_window,
    .request_close = request_main_window_close,
    .run_page_script = run_page_script,
    .run_on_main_thread = run_on_main_thread,
    .iterate_main_loop = iterate_main_loop,
};

}  // namespace

}  // namespace kh::platform

// C linkage and default visibility keep the name unmangled and exported for dlsym; it answers the
// address of the static table, which stays valid because load_module never unloads the module.
extern "C" __attribute__((visibility("default"))) const kh::platform::ShellModuleApi* kalvory_shell_module() {
  return &kh::platform::kApi;
}
