/*
 * Runs the app in a GTK window around a WebKit view. run_window_host builds a WindowHost, opens
 * the window, lets the shell set itself up, loads the page and runs the main loop until something
 * quits it. Page messages enter at receive, go through the front to the shell, and are answered
 * through a PageReply; events reach the page as script run in the view. Work for the UI thread is
 * queued with post_idle, and a shared Liveness flag makes callbacks that outlast the host do
 * nothing.
 */
#include "shell/gtk/window_host.hpp"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/app_data.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "shell/front.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/drag.hpp"

namespace pixmoor::shell {
namespace {

// Ordered: answers, events and window records keep the key order they were built in.
using json = nlohmann::ordered_json;

// The page's origin: the page is served here and nowhere else.
constexpr char kOrigin[] = "pixmoor://localhost";

// Every callback queued on the main loop holds one of these, so a callback that
// runs after its host has gone does nothing.
struct Liveness {
  std::atomic<bool> alive = true;
};

// Thread-safe: runs fn on the thread of GTK's main loop, never inline.
void post_idle(std::shared_ptr<Liveness> liveness, std::function<void()> fn) {
  // The heap-allocated Posted carries fn to the loop and is freed after its single turn, whether
  // fn ran or not; G_SOURCE_REMOVE keeps it from running again.
  struct Posted {
    std::shared_ptr<Liveness> liveness;
    std::function<void()> fn;
  };
  g_idle_add(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
        if (posted->liveness->alive) posted->fn();
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(liveness), std::move(fn)});
}

bool on_our_origin(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

// The page's pending promise for one request. WebKit objects are released on
// the UI thread, wherever the last copy of the reply is dropped.
class PageReply {
 public:
  // The signal that hands these over only lends them, while the answer may come much later, so the
  // object takes references of its own.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  // This goes through g_idle_add directly and not post_idle: the references have to be dropped
  // even when the host has already gone. Held copies the pointers because the object itself no
  // longer exists by then.
  ~PageReply() {
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_idle_add(
        +[](gpointer data) -> gboolean {
          std::unique_ptr<Held> held(static_cast<Held*>(data));
          webkit_script_message_reply_unref(held->reply);
          g_object_unref(held->context);
          return G_SOURCE_REMOVE;
        },
        new Held{reply_, context_});
  }

  // UI thread only.
  void send(const std::string& frame) {
    // The text is read up to its first NUL; JSON writes a NUL inside a string as an escape, so the
    // frame arrives whole.
    JSCValue* value = jsc_value_new_string(context_, frame.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The sizes of the window's big and small icon as the desktop reports them.
int icon_size(GtkIconSize size, int fallback) {
  int width = 0, height = 0;
  return gtk_icon_size_lookup(size, &width, &height) && width > 0 ? width : fallback;
}

json point_json(double x, double y) { return {{"x", x}, {"y", y}}; }
json size_json(double width, double height) { return {{"width", width}, {"height", height}}; }

// GDK measures in application pixels, the page gets device pixels: a 1920 by 1080 area at scale 2
// is reported as 3840 by 2160. No monitor gives null, and so does a missing model name.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json()},
          {"size", size_json(area.width * scale, area.height * scale)},
          {"position", point_json(area.x * scale, area.y * scale)},
          {"scaleFactor", scale},
          {"workArea",
           {{"position", point_json(work.x * scale, work.y * scale)},
            {"size", size_json(work.width * scale, work.height * scale)}}}};
}

class WindowHost final : public Host, public HostFront<WindowHost> {
 public:
  WindowHost(Shell& shell, const WindowConfig& config)
      : HostFront(shell),
        config_(config),
        drag_([this](std::string_view kind, const std::vector<std::string>& paths, double x,
                     double y) {
          // Nobody listening is no fault of the drop.
          (void)notify_drag(*shell_.app(), kind, paths, x, y);
        }) {}

  ~WindowHost() override {
    // The order matters: answers are cut off first, then queued callbacks, and only then is the
    // window destroyed, whose destroy handler still writes to this object's members.
    close_front();
    liveness_->alive = false;
    if (window_) gtk_widget_destroy(window_);
  }

  std::expected<void, std::string> open();
  void load_page() {
    const std::string page = fmt::format("{}/{}", kOrigin, config_.page);
    webkit_web_view_load_uri(view_, page.c_str());
  }

  int run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    // quit() tests this pointer, so a window destroyed later does not reach for the freed loop.
    loop_ = nullptr;
    // TRUE makes a turn sleep until there is something to do, so waiting for a held command does
    // not spin; the release it waits for arrives as an idle callback and wakes it.
    settle([] { g_main_context_iteration(nullptr, TRUE); }, Leftovers::drop);
    return exit_code_;
  }
  bool restart_requested() const { return restart_; }

  void post_to_ui(std::function<void()> fn) override { post_idle(liveness_, std::move(fn)); }

  void deliver_event(const std::string&, const std::string& event,
                     const nlohmann::ordered_json& payload) override {
    // The && guard makes an event do nothing, instead of raising a script error, while the page
    // has no such handler.
    const std::string script =
        fmt::format("window.__PIXMOOR_EVENT__ && window.__PIXMOOR_EVENT__({})",
                    event_frame_text(event, payload));
    // The view and its address are looked at when the callback runs, not when the event is sent:
    // by then the window may be closed or another page loaded.
    post_to_ui([this, script] {
      // Only our own page may hear the core.
      if (!view_ || !on_our_origin(webkit_web_view_get_uri(view_))) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

  std::vector<std::string> window_labels() const override { return {config_.label}; }

  Answer window_query(const std::string& window, std::string_view query) override;

  void dialog(std::string_view kind, const nlohmann::json& options, Reply reply) override {
    auto parsed = gtk::parse_dialog_options(kind, options);
    if (!parsed) return reply.err(parsed.error());
    gtk::show_dialog(GTK_WINDOW(window_), kind, *parsed, std::move(reply));
  }

  bool set_window_icons(const std::string& window) override;

  // The front's pieces.
  std::string window_label_impl() const { return config_.label; }
  bool own_frame_impl(const nlohmann::json&, const json&, const FrameSender&) { return false; }
  void unreadable_frame_impl(const FrameSender& send) {
    // The page's promise waits for an answer all the same.
    send(answer_frame_text(nullptr, std::unexpected(std::string(kMalformedFrame))));
  }

  void exit(int code) override {
    exit_code_ = code;
    quit();
  }
  void restart() override {
    restart_ = true;
    quit();
  }

 private:
  void quit() {
    if (loop_) g_main_loop_quit(loop_);
  }

  WebKitWebContext* make_web_context();
  WebKitUserContentManager* make_content_manager(std::string script);
  void connect_view();
  void connect_drop();
  void serve(WebKitURISchemeRequest* request);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void open_externally(const char* uri);
  bool show_script_dialog(WebKitScriptDialog* dialog);

  // A reference into the shell's context, which has to outlive the host.
  const WindowConfig& config_;
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GMainLoop* loop_ = nullptr;
  gtk::DragTracker drag_;
  // Set between letting go and the arrival of the data, to tell a drop's fetch from one made while
  // hovering.
  bool drop_pending_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
};

std::expected<void, std::string> WindowHost::open() {
  // Built before any widget, so a bad bridge fails without leaving a window behind.
  auto script = gtk::bridge_script(shell_.key());
  if (!script) return std::unexpected(script.error());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config_.width),
                              static_cast<int>(config_.height));
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    // A minimum that is not set becomes 0: with min_width 400 alone, the hint is 400 by 0 and asks
    // for no minimum height.
    hints.min_width = static_cast<int>(config_.min_width.value_or(0));
    hints.min_height = static_cast<int>(config_.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_deletable(window, config_.closable);
  gtk_window_set_decorated(window, config_.decorations);
  if (config_.fullscreen) gtk_window_fullscreen(window);
  if (config_.maximized) gtk_window_maximize(window);
  // Runs when the user closes the window as well as from the destructor. Clearing both pointers
  // makes later queries and events find no window instead of a freed one, and quit() lets run()
  // return.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* host = static_cast<WindowHost*>(self);
                     host->window_ = nullptr;
                     host->view_ = nullptr;
                     host->quit();
                   }),
                   this);

  WebKitWebContext* context = make_web_context();
  WebKitUserContentManager* content = make_content_manager(std::move(*script));
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // The context and content manager can be set only while the view is constructed, hence
  // g_object_new after all three are ready. The view keeps its own references, so ours are dropped
  // below.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  connect_view();
  if (config_.drag_drop) connect_drop();

  if (config_.visible) {
    gtk_widget_show_all(window_);
    if (config_.focused) {
      gtk_window_present(window);
      gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
  }
  return {};
}

// Storage outlives the launch, in a private per-user folder of the window host,
// unless the window asks for private browsing.
WebKitWebContext* WindowHost::make_web_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (config_.incognito) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Without a per-user data folder the current directory stands in. Failing to create the folder
    // is reported but does not stop the launch.
    const auto base = platform::local_app_data().value_or(std::filesystem::path(".")) /
                      shell_.context().identifier;
    if (auto made = platform::create_private_dir(base); !made)
      std::fprintf(stderr, "web view data folder: %s\n", made.error().c_str());
    data =
        webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                        (base / "cache").c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Registered before a view exists, so the first load finds the scheme. The raw this has no
  // release callback: the host has to outlive the requests.
  webkit_web_context_register_uri_scheme(
      context, "pixmoor",
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<WindowHost*>(self)->serve(request);
      },
      this, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), "pixmoor");
  return context;
}

WebKitUserContentManager* WindowHost::make_content_manager(std::string script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script carries the launch key, so it is limited to pages of this origin and, by the
  // top-frame setting, kept out of embedded frames.
  const std::string our_pages = std::string(kOrigin) + "/*";
  const char* const allow[] = {our_pages.c_str(), nullptr};
  // Injected at document start, the bridge is in place before the page's own scripts look for it.
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pixmoor",
                                                                         nullptr);
  // The signal's detail has to equal the registered handler name. TRUE tells WebKit that the reply
  // is taken care of, even though it is sent later.
  g_signal_connect(content, "script-message-with-reply-received::pixmoor",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<WindowHost*>(self)->receive(message, reply);
                     return TRUE;
                   }),
                   this);
  return content;
}

void WindowHost::connect_view() {
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<WindowHost*>(self)->decide(decision, type);
                   }),
                   this);
  g_signal_connect(
      view_, "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
        return static_cast<WindowHost*>(self)->show_script_dialog(dialog);
      }),
      this);
}

void WindowHost::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The host part is checked here because pixmoor addresses with another host land here too, and
  // the asset lookup sees the path alone.
  auto served = on_our_origin(uri)
                    ? serve_asset(shell_.context(), webkit_uri_scheme_request_get_path(request))
                    : std::unexpected(fmt::format("{} is not on {}", uri ? uri : "", kOrigin));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes move to the heap and GBytes borrows them without copying; the string is deleted when
  // the last reader lets go, which may be long after this function returns.
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), +[](gpointer data) { delete static_cast<std::string*>(data); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  // Scripts of the page that fetch a file see its type as from a web server.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", served->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// One request frame {"id","key","cmd","args"} from the bridge, answered with
// {"id","ok"} or {"id","err"} as JSON text.
void WindowHost::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Shared because a std::function must be copyable and PageReply is not; the last copy of the
  // sender releases the WebKit objects.
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  std::string text;
  // Anything but a string leaves text empty; that fails to parse and comes back as a
  // malformed-frame answer, so the promise is still settled.
  if (jsc_value_is_string(message)) {
    gchar* chars = jsc_value_to_string(message);
    text = chars;
    g_free(chars);
  }
  // The answer may be produced on another thread, so the sender just queues it; if the host is
  // gone when its turn comes, the answer is dropped.
  receive_frame(std::move(text), [liveness = liveness_, page_reply](std::string answer) {
    post_idle(liveness, [page_reply, answer = std::move(answer)] { page_reply->send(answer); });
  });
}

bool WindowHost::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Tested first, since a response decision is not a navigation decision and the cast below would
  // not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // WebKit's own handling
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool modified_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_our_origin(uri) &&
      !modified_click) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // The view never leaves our origin and never opens a second window; a link
  // meant for a new window goes to the system's default program instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || modified_click) open_externally(uri);
  // A plain click on an outside link ends here too: it is ignored and not opened elsewhere.
  webkit_policy_decision_ignore(decision);
  return true;
}

void WindowHost::open_externally(const char* uri) {
  if (!uri || !opener_url_allowed(shell_.context().permissions.opener_urls, uri)) return;
  // Checked above, the URL begins with its scheme, so it can never pass for an option.
  if (auto opened = platform::start_detached("xdg-open", {uri}); !opened)
    std::fprintf(stderr, "opening a link: %s\n", opened.error().c_str());
}

// The page's alert and confirm as native message boxes; the page's script
// waits for the answer while the window stays responsive.
bool WindowHost::show_script_dialog(WebKitScriptDialog* dialog) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  gtk::DialogOptions options;
  options.title = config_.title;
  options.message = webkit_script_dialog_get_message(dialog);
  options.buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "OkCancel" : "Ok";
  // The reference keeps the page's script waiting after this handler returns; it is matched by the
  // unref in the callback, after the result is set and the dialog closed.
  webkit_script_dialog_ref(dialog);
  gtk::show_message(GTK_WINDOW(window_), options, [dialog, type](bool confirmed) {
    // A confirmed value exists for confirm dialogs alone, and it has to be set before the close
    // that lets the script go on.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return true;
}

// Dropped files reach the page only as the shell's notifications: WebKit's own
// drop handling, which would hand the page drag events or navigate to a dropped
// file, is taken off the view.
void WindowHost::connect_drop() {
  GtkWidget* view = GTK_WIDGET(view_);
  // Handlers are matched by signal id alone, so this has to run before our own are connected, or
  // they would go too.
  for (const char* signal : {"drag-motion", "drag-leave", "drag-drop", "drag-data-received"})
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_ID,
                                         g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, nullptr,
                                         nullptr, nullptr);
  static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  // With no defaults GTK does nothing by itself: the handlers below report the status, fetch the
  // data and finish the drag.
  gtk_drag_dest_set(view, GtkDestDefaults(0), &uri_list, 1, GDK_ACTION_COPY);

  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer self) -> gboolean {
                     const GdkAtom target = gtk_drag_dest_find_target(view, context, nullptr);
                     // A drag without a file list is refused with an empty action, and the tracker
                     // is not told of the motion.
                     if (target == GDK_NONE) {
                       gdk_drag_status(context, GdkDragAction(0), time);
                       return TRUE;
                     }
                     if (static_cast<WindowHost*>(self)->drag_.motion(x, y))
                       gtk_drag_get_data(view, context, target, time);
                     gdk_drag_status(context, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-leave",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                     auto* host = static_cast<WindowHost*>(self);
                     host->drag_.leave();
                     // An idle turn later, so that a drop following right behind can first change
                     // the tracker's phase; Liveness guards the raw host pointer.
                     post_idle(host->liveness_, [host] { host->drag_.settle_leave(); });
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer self) -> gboolean {
                     auto* host = static_cast<WindowHost*>(self);
                     const GdkAtom target = gtk_drag_dest_find_target(view, context, nullptr);
                     if (target == GDK_NONE) {
                       gtk_drag_finish(context, FALSE, FALSE, time);
                       return TRUE;
                     }
                     // Both are set before the data is requested, because the receiving handler
                     // relies on them to tell what the data is for.
                     host->drag_.drop(x, y);
                     host->drop_pending_ = true;
                     gtk_drag_get_data(view, context, target, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint,
                                  GtkSelectionData* selection, guint, guint time, gpointer self) {
                     auto* host = static_cast<WindowHost*>(self);
                     std::vector<std::string> uris;
                     // No readable list leaves uris empty; the tracker is told all the same so
                     // that its pending step completes.
                     if (gchar** list = gtk_selection_data_get_uris(selection)) {
                       for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
                       g_strfreev(list);
                     }
                     host->drag_.received(gtk::dropped_paths(uris));
                     // Finishing belongs to a drop; data fetched while hovering leaves the drag
                     // running. The FALSE keeps the source from being asked to delete its files.
                     if (std::exchange(host->drop_pending_, false))
                       gtk_drag_finish(context, TRUE, FALSE, time);
                   }),
                   this);
}

bool WindowHost::set_window_icons(const std::string& window) {
  const auto& icon = shell_.context().default_icon;
  // The buffer has to hold four bytes a pixel, 4096 for 32 by 32, to match the row length of width
  // * 4 given below. The product is taken in std::size_t.
  if (window != config_.label || !window_ || !icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != std::size_t{icon->width} * icon->height * 4)
    return false;
  GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* image =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
  g_bytes_unref(pixels);
  GList* icons = nullptr;
  // Two scaled copies, of 32 and 16 pixels when the desktop reports no size of its own.
  for (const int size : {icon_size(GTK_ICON_SIZE_DND, 32), icon_size(GTK_ICON_SIZE_MENU, 16)})
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_BILINEAR));
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  // The window keeps its own references, so the list is freed together with ours.
  g_list_free_full(icons, g_object_unref);
  g_object_unref(image);
  return true;
}

Answer WindowHost::window_query(const std::string& window, std::string_view query) {
  if (window != config_.label || !window_)
    return std::unexpected(fmt::format("window {} not found", window));
  GtkWindow* gtk_window = GTK_WINDOW(window_);
  // Null until the widget is realized; the queries below then fall back to an empty state,
  // position 0,0 or a null monitor.
  GdkWindow* native = gtk_widget_get_window(window_);
  const int scale = gtk_widget_get_scale_factor(window_);
  const GdkWindowState state = native ? gdk_window_get_state(native) : GdkWindowState(0);
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (query == "inner_size" || query == "outer_size") {
    int width = 0, height = 0;
    // In application pixels and without the desktop's decorations; 800 by 600 at scale 2 answers
    // 1600 by 1200. Frame extents replace this for the outer size, and without a native window
    // both answers are equal.
    gtk_window_get_size(gtk_window, &width, &height);
    GdkRectangle frame{0, 0, width, height};
    if (query == "outer_size" && native) gdk_window_get_frame_extents(native, &frame);
    return size_json(frame.width * scale, frame.height * scale);
  }
  if (query == "inner_position" || query == "outer_position") {
    GdkRectangle frame{};
    if (native && query == "inner_position") gdk_window_get_origin(native, &frame.x, &frame.y);
    if (native && query == "outer_position") gdk_window_get_frame_extents(native, &frame);
    return point_json(frame.x * scale, frame.y * scale);
  }
  if (query == "scale_factor") return scale;
  if (query == "title")
    return gtk_window_get_title(gtk_window) ? gtk_window_get_title(gtk_window) : "";
  if (query == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  if (query == "is_maximized") return (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (query == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (query == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (query == "is_focused") return gtk_window_is_active(gtk_window) != FALSE;
  if (query == "is_visible") return gtk_widget_get_visible(window_) != FALSE;
  if (query == "is_enabled") return gtk_widget_get_sensitive(window_) != FALSE;
  if (query == "is_resizable") return gtk_window_get_resizable(gtk_window) != FALSE;
  if (query == "is_decorated") return gtk_window_get_decorated(gtk_window) != FALSE;
  if (query == "is_closable") return gtk_window_get_deletable(gtk_window) != FALSE;
  if (query == "is_maximizable") return config_.maximizable;
  if (query == "is_minimizable") return config_.minimizable;
  if (query == "is_always_on_top") return false;
  if (query == "get_all_windows") return window_labels();
  if (query == "current_monitor")
    return native ? monitor_json(gdk_display_get_monitor_at_window(display, native)) : json();
  if (query == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (query == "available_monitors") {
    json monitors = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return monitors;
  }
  if (query == "cursor_position") {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr,
                            &x, &y);
    return point_json(x * scale, y * scale);
  }
  if (query == "internal_toggle_maximize") {
    // Needs both the configuration and the live window to allow it; otherwise nothing changes and
    // the answer is null all the same.
    if (config_.maximizable && gtk_window_get_resizable(gtk_window)) {
      if (state & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(gtk_window);
      else
        gtk_window_maximize(gtk_window);
    }
    return nullptr;
  }
  if (query == "internal_toggle_devtools") {
    // Only builds with developer tools have an inspector to show.
    if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_))) {
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
      // The inspector has a web view while it is open, which makes this a toggle.
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
    }
    return nullptr;
  }
  return std::unexpected(not_found_text("plugin:window|" + std::string(query)));
}

}  // namespace

int run_window_host(Shell& shell) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Pixmoor needs a graphical display: cannot open one\n");
    return 1;
  }
  int code = 0;
  bool restart = false;
  {
    // front() needs at least one configured window; further ones are not opened here. The block
    // ends the host's life before a restart begins.
    WindowHost host(shell, shell.context().windows.front());
    if (auto opened = host.open(); !opened) {
      std::fprintf(stderr, "error while running Pixmoor: %s\n", opened.error().c_str());
      return 101;
    }
    // The window exists by now, so setup can ask about it, and the page is not loaded yet, so no
    // request arrives before setup is done.
    if (auto ready = shell.ready(host); !ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
      shell.app()->attach_host(nullptr);
      return 101;
    }
    host.load_page();
    code = host.run();
    restart = host.restart_requested();
    // The app must not keep a pointer to a host that is destroyed at the end of this block.
    shell.app()->attach_host(nullptr);
  }
  if (restart) {
    // exec_self comes back only on failure, so this line prints just then and the result is a
    // failing exit code.
    std::fprintf(stderr, "restarting Pixmoor: %s\n", exec_self({}).c_str());
    return 1;
  }
  return code;
}

}  // namespace pixmoor::shell
