/*
 * Runs a test's steps inside the program's own main loop. run_program queues drive as an idle
 * callback and then starts the program; drive waits for the web view and its bridge object, hands
 * a Page to the steps and closes the window. Waiting never blocks the program, because run_until
 * keeps turning the default main context, also when one wait is nested in another.
 */
#include "page_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "app/startup.hpp"

namespace pixmoor::gtk_test {

using nlohmann::json;

void run_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Wakes the loop now and then so the deadline is seen even when nothing happens.
  const guint tick = g_timeout_add(
      100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // done() is asked before the clock, so a condition met just at the deadline still counts. A
  // done() that waits itself, as in drive, has its own minute.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      g_source_remove(tick);
      ADD_FAILURE() << "gave up waiting for the window";
      throw std::runtime_error("gave up waiting for the window");
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
}

json PageCall::wait() {
  run_until([&] { return state_->done; });
  return state_->answer;
}

PageCall Page::start(const std::string& body) {
  // Whatever the body throws or returns comes back as one JSON answer.
  const std::string wrapped =
      "try { return JSON.stringify({ok: await (async () => {" + body +
      "\n})() ?? null}); } catch (e) { return JSON.stringify({err: String(e)}); }";
  auto state = std::make_shared<PageCall::State>();
  // The callback gets its own heap-held shared_ptr, so the state outlives a PageCall dropped
  // before the answer comes.
  webkit_web_view_call_async_javascript_function(
      view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PageCall::State>> state(
            static_cast<std::shared_ptr<PageCall::State>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          // Parsing without exceptions yields a discarded value on bad text, since nothing may be
          // thrown through the C code that calls this.
          gchar* text = jsc_value_to_string(value);
          (*state)->answer = json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(value);
        } else {
          (*state)->answer = {{"err", error ? error->message : "no result"}};
          g_clear_error(&error);
        }
        (*state)->done = true;
      },
      new std::shared_ptr<PageCall::State>(state));
  return PageCall(state);
}

GtkWindow* find_window(GType type) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !found; it = it->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WINDOW(it->data);
  g_list_free(windows);
  return found;
}

namespace {

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_BIN(widget)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child ? find_view(child) : nullptr;
}

struct Session {
  std::function<void(Page&)> steps;
};

gboolean drive(gpointer data) {
  auto* session = static_cast<Session*>(data);
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  try {
    run_until([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it && !view; it = it->next) {
        window = GTK_WINDOW(it->data);
        view = find_view(GTK_WIDGET(window));
      }
      g_list_free(windows);
      // A view that has not begun loading also reports that it isn't loading, so its address must
      // match too.
      return view && !webkit_web_view_is_loading(view) &&
             g_str_has_prefix(webkit_web_view_get_uri(view), "pixmoor://localhost/");
    });
    Page page(window, view);
    run_until([&] {
      return page.call("return typeof window.__PIXMOOR__") == json{{"ok", "object"}};
    });
    session->steps(page);
  } catch (const std::exception&) {
    // Already reported; the window still closes below.
  }
  if (window) gtk_window_close(window);
  return G_SOURCE_REMOVE;
}

}  // namespace

int run_program(const std::function<void(Page&)>& steps) {
  // drive gets a bare pointer to this local, which stays valid because app::run returns only after
  // the program has ended.
  Session session{steps};
  g_idle_add(drive, &session);
  return app::run(app::HostKind::window);
}

}  // namespace pixmoor::gtk_test
