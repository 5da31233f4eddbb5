// The real program's window, driven from inside the process: its page, the
// bridge, commands and events, navigation, links, dialogs, keys and icons.
// clang-format off
// GoogleTest first: X11 defines names such as None and Bool as macros.
#include <gtest/gtest.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
// clang-format on
#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "page_driver.hpp"
#include "test_display.hpp"

namespace pixmoor::gtk_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Common fixture for the window tests. Every suite derived from it gets the same display, while
// each with_page call runs the program once, so a test starts from a newly loaded page but shares
// the home folder, and whatever earlier tests left there, with the rest of the process.
class Window : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, so the derived fixtures run it again; shared_display
  // then returns the display that is already running instead of starting another Xvfb.
  static void SetUpTestSuite() { display_ = &shared_display(); }

  // Runs the program with steps on its loaded page; it must end as a closed
  // window ends it.
  static void with_page(const std::function<void(Page&)>& steps) {
    // A test that expects another exit code has to call run_program itself, as the exit test does
    // with 3.
    EXPECT_EQ(run_program(steps), 0);
  }

  // Borrowed from shared_display's static object, which outlives the tests, so nothing here
  // deletes it. It is static because SetUpTestSuite has no fixture object to store it in.
  static TestDisplay* display_;
};
TestDisplay* Window::display_ = nullptr;

TEST_F(Window, BridgeCarriesCommandsToTheCoreAndEventsBack) {
  with_page([](Page& page) {
    // page.call wraps a script's result as {"ok": value} and a rejected promise as {"err": text}.
    // The extra parentheses around the expected json are needed because the macro would otherwise
    // split its arguments at the commas inside the braces.
    EXPECT_EQ(page.call("return await window.__PIXMOOR__.invoke('plugin:app|version')"),
              (json{{"ok", PIXMOOR_VERSION}}));
    // A command of the program's own, answered by its dispatcher.
    EXPECT_EQ(page.call("return await window.__PIXMOOR__.invoke('open_folder_in_explorer', "
                        "{path: '  '})"),
              (json{{"err", "目标文件夹路径为空"}}));
    // A name the core does not know and a known name the page may not use give different errors:
    // "not found" here, "not allowed by ACL" for set_title below.
    EXPECT_EQ(page.call("return await window.__PIXMOOR__.invoke('no_such_command')"),
              (json{{"err", "Command no_such_command not found"}}));
    EXPECT_EQ(page.call("return await window.__PIXMOOR__.invoke('plugin:window|set_title', "
                        "{value: 'x'})"),
              (json{{"err", "Command plugin:window|set_title not allowed by ACL"}}));
    // Also pins the default window size: the page has 880 by 640 to itself before anything resizes
    // it.
    EXPECT_EQ(page.call("return await window.__PIXMOOR__.invoke('plugin:window|inner_size')"),
              (json{{"ok", {{"width", 880}, {"height", 640}}}}));

    // An event the core emits reaches the page's listener.
    EXPECT_EQ(page.call(R"(
      const bridge = window.__PIXMOOR__;
      let heard;
      const got = new Promise((resolve) => { heard = resolve; });
      await bridge.listen('gtk-test', (e) => heard(e));
      await bridge.invoke('plugin:event|emit', {event: 'gtk-test', payload: {n: 1, text: '照片'}});
      return await got;)"),
              (json{{"ok", {{"event", "gtk-test"}, {"payload", {{"n", 1}, {"text", "照片"}}}}}}));

    // The page sees only the bridge's three functions; a frame sent past the
    // bridge without the key is refused.
    EXPECT_EQ(page.call("return Object.getOwnPropertyNames(window.__PIXMOOR__).sort()"),
              (json{{"ok", {"invoke", "listen", "unlisten"}}}));
    // The refusal comes back as a normal reply, so the outer result is "ok" and the error sits
    // inside the parsed frame. The id 7 is echoed, which lets a caller match the refusal to its
    // request.
    EXPECT_EQ(
        page.call("return JSON.parse(await window.webkit.messageHandlers.pixmoor.postMessage("
                  "JSON.stringify({id: 7, key: 'f'.repeat(64), cmd: 'plugin:app|version', "
                  "args: {}})))"),
        (json{{"ok",
               {{"id", 7}, {"err", "Command plugin:app|version refused: invalid request key"}}}}));
    // Text that does not parse has no id to echo, so the reply carries null. The next frame is
    // valid JSON with a numeric cmd, so its id 8 can still be returned with the same error.
    EXPECT_EQ(page.call("return JSON.parse(await window.webkit.messageHandlers.pixmoor.postMessage("
                        "'not json'))"),
              (json{{"ok", {{"id", nullptr}, {"err", "malformed request frame"}}}}));
    // A command of the wrong type, and a frame too deep to read safely.
    EXPECT_EQ(page.call("return JSON.parse(await window.webkit.messageHandlers.pixmoor.postMessage("
                        "JSON.stringify({id: 8, cmd: 5})))"),
              (json{{"ok", {{"id", 8}, {"err", "malformed request frame"}}}}));
    // The text is built by hand with 100000 nested arrays. Although id 9 stands before them, the
    // reply has a null id: the frame is rejected as a whole and nothing is taken from its readable
    // start.
    EXPECT_EQ(page.call("return JSON.parse(await window.webkit.messageHandlers.pixmoor.postMessage("
                        "'{\"id\":9,\"args\":{\"a\":' + '['.repeat(100000) + "
                        "']'.repeat(100000) + '}}'))"),
              (json{{"ok", {{"id", nullptr}, {"err", "malformed request frame"}}}}));
  });
}

// Calls run_program directly because with_page insists on exit code 0. The page must still receive
// its null answer before the program ends, otherwise the inner call would not compare equal.
TEST_F(Window, ExitFromThePageEndsTheProgramWithItsCode) {
  EXPECT_EQ(run_program([](Page& page) {
              EXPECT_EQ(page.call("return await window.__PIXMOOR__.invoke('plugin:process|exit', "
                                  "{code: 3})"),
                        (json{{"ok", nullptr}}));
            }),
            3);
}

TEST_F(Window, BridgeIsInTheTopFrameOnly) {
  with_page([](Page& page) {
    // The frame has the same origin, so the outer page may look into it. Finding the root element
    // there shows that the real page loaded; without that check an empty or failed frame would
    // also report the bridge as undefined.
    EXPECT_EQ(page.call(R"(
      const frame = document.createElement('iframe');
      const loaded = new Promise((resolve) => { frame.onload = resolve; });
      frame.src = '/index.html';
      document.body.append(frame);
      await loaded;
      return [typeof window.__PIXMOOR__, typeof frame.contentWindow.__PIXMOOR__,
              typeof frame.contentWindow.__PIXMOOR_EVENT__,
              frame.contentDocument.getElementById('root') !== null];)"),
              (json{{"ok", {"object", "undefined", "undefined", true}}}));
  });
}

TEST_F(Window, ServesThePageOnItsOwnSchemeWithContentTypes) {
  with_page([](Page& page) {
    EXPECT_STREQ(webkit_web_view_get_uri(page.view()), "pixmoor://localhost/index.html");
    // Script and style addresses are read from the document, so the test does not depend on the
    // names the page's build gives those files. For the missing file the fetch itself must reject:
    // a reply with a 404 status would still resolve and show up as "served".
    const json types = page.call(R"(
      const scripts = [...document.querySelectorAll('script[type=module]')].map((s) => s.src);
      const styles = [...document.querySelectorAll('link[rel=stylesheet]')].map((s) => s.href);
      const type = async (url) => (await fetch(url)).headers.get('content-type');
      return {html: await type('/index.html'), js: await type(scripts[0]),
              css: await type(styles[0]), png: await type('/app-icon.png'),
              missing: await fetch('/nothing.txt').then(() => 'served', () => 'refused')};)");
    EXPECT_EQ(types, (json{{"ok",
                            {{"html", "text/html"},
                             {"js", "text/javascript"},
                             {"css", "text/css"},
                             {"png", "image/png"},
                             {"missing", "refused"}}}}));
  });
}

TEST_F(Window, NeverNavigatesAwayFromItsOrigin) {
  with_page([](Page& page) {
    for (const char* target : {"https://example.com/", "file:///etc/hostname", "about:blank"}) {
      // The script returns null at once, so this call does not wait for the navigation. Its
      // outcome is read by the separate call that follows.
      page.call(std::string("window.location.href = '") + target + "'; return null");
      // A second script runs after the refused navigation has been decided.
      EXPECT_EQ(page.call("return window.location.href"),
                (json{{"ok", "pixmoor://localhost/index.html"}}))
          << target;
      // The page's own location and the web view's address are checked separately, so a navigation
      // that changed just one of them would also be noticed.
      EXPECT_STREQ(webkit_web_view_get_uri(page.view()), "pixmoor://localhost/index.html");
    }
  });
}

// The page's links go through a recorder standing in for the system opener.
class WindowLinks : public Window {
 protected:
  void SetUp() override {
    // Runs before each test and puts a fake xdg-open in front of the real one. The program
    // inherits this process's PATH, so the change has to be made before with_page starts it.
    bin_ = display_->home() / "bin";
    record_ = display_->home() / "opened.txt";
    fs::create_directories(bin_);
    // Each call appends its first argument as one line, so several openers can write to the same
    // file without replacing each other's entries. The record path is placed in single quotes
    // inside the script and therefore must not contain one.
    std::ofstream(bin_ / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // Copied into a string before PATH is changed, since the pointer from getenv may not survive
    // setenv. If PATH was unset, the fallback is used here and is also what TearDown puts back.
    path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  // Reads the record afresh on each call, so it can be polled. A multiset ignores the order of
  // arrival but keeps duplicates, so a link opened twice would be seen as two entries. Before the
  // first opener has run there is no file and the result is empty.
  std::multiset<std::string> opened() const {
    std::ifstream in(record_);
    std::multiset<std::string> urls;
    for (std::string line; std::getline(in, line);) urls.insert(line);
    return urls;
  }

  // A real click, as GTK gets it from the X server, at the link's place.
  static void click(Page& page, const std::string& href, const std::string& target,
                    GdkModifierType modifiers) {
    // Removes the link of the previous click first, so one target exists at a time. The new one is
    // fixed to the top left corner at 300 by 300 pixels and above other content, which guarantees
    // that the point (100, 100) used below falls on it.
    page.call(
        "document.getElementById('gtk-link')?.remove();"
        "const a = document.createElement('a'); a.id = 'gtk-link'; a.href = '" +
        href + "'; a.target = '" + target +
        "'; a.textContent = 'link';"
        "a.style = 'position:fixed;left:0;top:0;width:300px;height:300px;display:block;"
        "z-index:9999;background:#f00';"
        "document.body.append(a); return null");
    GdkWindow* target_window = gtk_widget_get_window(GTK_WIDGET(page.view()));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target_window)));
    // A click needs both halves. X reports the button state as it was before the event, so the
    // press carries just the modifiers and the release also has the first button's mask.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // gdk_event_free drops a reference to the event's window, so the event must own one. Without
      // the extra reference each event would take one away from the web view's window.
      event->button.window = GDK_WINDOW(g_object_ref(target_window));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = event->button.y = 100;
      event->button.x_root = event->button.y_root = 100;
      event->button.state = modifiers | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
      event->button.button = 1;
      // An event made by hand has no device, and GTK needs one to handle pointer input.
      gdk_event_set_device(event, pointer);
      // Hands the event straight to GTK's dispatcher in this process, so neither the real pointer
      // position nor the X event queue plays a part.
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    // The click has been handled once a later script has run.
    page.call("return null");
  }

  fs::path bin_, record_;
  std::string path_;
};

TEST_F(WindowLinks, NewWindowLinksGoToTheOpenerForWebMailAndPhoneOnly) {
  with_page([this](Page& page) {
    // Of the seven clicks, four should reach the opener. The file and javascript links ask for a
    // new window but have schemes that are not passed on, and the plain https link has no target
    // and so counts as navigation.
    click(page, "file:///etc/passwd", "_blank", GdkModifierType(0));
    click(page, "javascript:void(0)", "_blank", GdkModifierType(0));
    click(page, "https://example.com/plain", "", GdkModifierType(0));  // a navigation: refused
    click(page, "mailto:someone@example.com", "_blank", GdkModifierType(0));
    click(page, "tel:+123", "_blank", GdkModifierType(0));
    // These links have no target; the held Ctrl or Shift key alone makes the request one for a new
    // window.
    click(page, "https://example.com/ctrl", "", GDK_CONTROL_MASK);
    click(page, "http://example.com/shift", "", GDK_SHIFT_MASK);
    // Each recorder runs on its own, so they may finish in any order.
    const std::multiset<std::string> expected = {"mailto:someone@example.com", "tel:+123",
                                                 "https://example.com/ctrl",
                                                 "http://example.com/shift"};
    // Waits for four entries, then compares the whole set, so an unwanted address recorded by then
    // fails the test even though the count was reached.
    run_until([&] { return opened().size() >= expected.size(); });
    EXPECT_EQ(opened(), expected);
    EXPECT_STREQ(webkit_web_view_get_uri(page.view()), "pixmoor://localhost/index.html");
  });
}

TEST_F(Window, CancelledFolderAndFileDialogsAnswerNull) {
  with_page([](Page& page) {
    // Started without waiting, because the invoke is not answered until the dialog closes and the
    // dialog is closed further down in this same function. A blocking call here would never
    // return.
    PageCall folder = page.start(
        "return await window.__PIXMOOR__.invoke('plugin:dialog|open', {options: {directory: "
        "true}})");
    GtkWindow* chooser = nullptr;
    run_until([&] { return (chooser = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; });
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(gtk_window_get_transient_for(chooser), page.window());
    EXPECT_TRUE(gtk_window_get_modal(chooser));
    // Stands in for the user pressing Cancel. The pending script is then answered with null, not
    // with an error.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(folder.wait(), (json{{"ok", nullptr}}));

    PageCall file = page.start(
        "return await window.__PIXMOOR__.invoke('plugin:dialog|open', {options: {title: "
        "'Import a geo pack', filters: [{name: 'Pixmoor GeoPack', extensions: ['clgp']}]}})");
    run_until([&] { return (chooser = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; });
    EXPECT_STREQ(gtk_window_get_title(chooser), "Import a geo pack");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    // Must be an ASSERT: the next line reads the first element, and an empty GSList is a null
    // pointer.
    ASSERT_EQ(g_slist_length(filters), 1u);
    GtkFileFilter* filter = GTK_FILE_FILTER(filters->data);
    // Frees the list cells alone. The filter belongs to the chooser and stays valid while the
    // dialog is open, so it may still be used below.
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Pixmoor GeoPack");
    // The second name shows that the extension "clgp" matches without regard to case, and the
    // third that other extensions are hidden.
    for (const auto& [name, shown] :
         {std::pair{"world.clgp", true}, {"WORLD.CLGP", true}, {"world.txt", false}}) {
      // The contains field tells GTK which members are filled in. A rule that needed anything
      // besides the display name, such as the MIME type, would not match here.
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name;
      EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, shown) << name;
    }
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT);  // closed by its frame
    EXPECT_EQ(file.wait(), (json{{"ok", nullptr}}));
  });
}

TEST_F(Window, DialogsAnswerWhatTheUserChose) {
  const fs::path folder = display_->home() / "Photos 2024";
  fs::create_directories(folder);
  with_page([&](Page& page) {
    PageCall picked = page.start(
        "return await window.__PIXMOOR__.invoke('plugin:dialog|open', {options: {directory: "
        "true, defaultPath: " +
        json(folder.string()).dump() + "}})");
    GtkWindow* chooser = nullptr;
    run_until([&] { return (chooser = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; });
    // The chooser moves to its default folder asynchronously. Accepting before it has arrived
    // could return another folder, so the loop runs until the current folder equals the requested
    // one.
    run_until([&] {
      gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      const bool there = current && folder == current;
      g_free(current);
      return there;
    });
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(picked.wait(), (json{{"ok", folder.string()}}));

    PageCall asked = page.start(
        "return await window.__PIXMOOR__.invoke('plugin:dialog|message', {options: {message: "
        "'<b>Hello</b>', title: 'Pixmoor', buttons: 'OkCancel'}})");
    GtkWindow* box = nullptr;
    run_until([&] { return (box = find_window(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; });
    gchar* text = nullptr;
    // g_object_get returns a new copy of the string, which is why it is freed after the
    // comparison.
    g_object_get(box, "text", &text, nullptr);
    EXPECT_STREQ(text, "<b>Hello</b>");  // shown as it is, never as markup
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    EXPECT_EQ(asked.wait(), (json{{"ok", true}}));

    // The page's own confirm and alert are native message boxes too.
    for (const auto& [response, answer] :
         {std::pair{GTK_RESPONSE_OK, true}, {GTK_RESPONSE_CANCEL, false}}) {
      // window.confirm blocks the page's script until its box is answered, so this too has to be
      // started and waited for after the response. OK must give true and Cancel false.
      PageCall confirmed = page.start("return window.confirm('Sure?')");
      run_until([&] { return (box = find_window(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; });
      EXPECT_EQ(gtk_window_get_transient_for(box), page.window());
      gtk_dialog_response(GTK_DIALOG(box), response);
      EXPECT_EQ(confirmed.wait(), (json{{"ok", answer}}));
    }
    // Returning "after" shows that the script resumes once the alert is closed, since alert itself
    // has no value to check.
    PageCall alerted = page.start("window.alert('Done'); return 'after'");
    run_until([&] { return (box = find_window(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; });
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    EXPECT_EQ(alerted.wait(), (json{{"ok", "after"}}));

    // A plain call is enough here: the wrongly typed option is refused before any dialog opens, so
    // there is nothing to respond to.
    EXPECT_EQ(page.call("return await window.__PIXMOOR__.invoke('plugin:dialog|open', {options: "
                        "{multiple: 'no'}})"),
              (json{{"err",
                     "invalid args `options.multiple` for command `plugin:dialog|open`: expected a "
                     "boolean"}}));
  });
}

TEST_F(Window, ZoomKeysDoNothingAndOtherKeysReachThePage) {
  with_page([](Page& page) {
    // Records each key the page hears, in an array on window so that later calls can read it.
    page.call(
        "window.gtkKeys = []; window.addEventListener('keydown', (e) => "
        "window.gtkKeys.push(e.key)); return null");
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(page.window()));
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(target));
    GdkDevice* keyboard =
        gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(target)));
    // The zoom keys are sent first and with Ctrl, including the keypad ones; x comes last and
    // without it. Once the page has heard x, the keys sent before it have been through GTK, so the
    // zoom can be read without a fixed delay.
    for (guint key : {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_minus, GDK_KEY_0, GDK_KEY_KP_Add,
                      GDK_KEY_KP_Subtract, GDK_KEY_x}) {
      GdkKeymapKey* keys = nullptr;
      gint count = 0;
      // Finds the physical key that produces this symbol in the current layout. A layout may have
      // none, and the event then goes out with key code 0 and the symbol alone.
      gdk_keymap_get_entries_for_keyval(keymap, key, &keys, &count);
      for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(target));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = key == GDK_KEY_x ? 0 : GDK_CONTROL_MASK;
        event->key.keyval = key;
        event->key.hardware_keycode = count > 0 ? keys[0].keycode : 0;
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
      }
      g_free(keys);
    }
    // Dispatching an event returns before the page's listener has run, so the page is asked
    // repeatedly until x is recorded.
    run_until([&] {
      return page.call("return window.gtkKeys.includes('x')") == json{{"ok", true}};
    });
    // Zoom can show in several places, so the web view's level, the page's pixel ratio and its
    // viewport scale must all still be 1.
    EXPECT_EQ(webkit_web_view_get_zoom_level(page.view()), 1.0);
    EXPECT_EQ(page.call("return [window.devicePixelRatio, window.visualViewport.scale]"),
              (json{{"ok", {1, 1}}}));
  });
}

TEST_F(Window, HasTheProgramsIconsAndDeveloperToolsOnlyInDebugBuilds) {
  with_page([](Page& page) {
    // The caller owns the list but not the pixbufs in it, so g_list_free is the right release and
    // the icons must not be unreferenced. The sizes are compared in list order, 32 before 16.
    GList* icons = gtk_window_get_icon_list(page.window());
    std::vector<int> sizes;
    for (GList* it = icons; it; it = it->next) {
      sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(it->data)));
      EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(it->data)),
                gdk_pixbuf_get_height(GDK_PIXBUF(it->data)));
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(GDK_PIXBUF(it->data)));
    }
    g_list_free(icons);
    EXPECT_EQ(sizes, (std::vector<int>{32, 16}));

#ifdef NDEBUG
    const gboolean debug_build = FALSE;
#else
    const gboolean debug_build = TRUE;
#endif
    // The expected value comes from this test's own NDEBUG, so the test and the program have to be
    // built in the same mode.
    EXPECT_EQ(
        webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(page.view())),
        debug_build);
    EXPECT_STREQ(gtk_window_get_title(page.window()), "Pixmoor");
  });
}

}  // namespace
}  // namespace pixmoor::gtk_test

namespace pixmoor::gtk_test {
namespace {

// Runs the program in a process of its own with the given data folder and
// returns what the script answered there.
json run_in_new_process(const std::string& script, const fs::path& data_home) {
  // The assignment in front of the command changes the data folder for the child alone. The script
  // is passed in single quotes, so it must not contain any; that is why the callers' JavaScript
  // uses double quotes.
  const std::string command = fmt::format("XDG_DATA_HOME='{}' '{}' '{}'", data_home.string(),
                                          PIXMOOR_BINARY_DIR "/tests/gtk/gtk_page_probe", script);
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char chunk[4096];
  // Reads to the end of the output before pclose, so a child with much to print cannot block on a
  // full pipe while this process waits for it.
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  EXPECT_EQ(pclose(out), 0) << text;
  // With exceptions turned off, output that is not JSON gives a discarded value. It equals none of
  // the expected objects, so the caller's comparison fails instead of the test throwing.
  return json::parse(text, nullptr, false);
}

TEST_F(Window, WebStorageSurvivesARestartInTheUsersDataFolder) {
  const fs::path data = display_->home() / "data";
  // The write goes to WebKit's storage process on the page's own connection,
  // while the window's close reaches it on another; a request to the same
  // storage answered on the page's connection means the write got there first.
  // Without it a loaded machine can end the session before the write arrives.
  EXPECT_EQ(run_in_new_process("localStorage.setItem(\"pixmoor_probe\", \"kept\"); "
                               "await indexedDB.databases(); "
                               "return localStorage.getItem(\"pixmoor_probe\")",
                               data),
            (json{{"ok", "kept"}}));
  // A second process with the same folder: the value can come only from disk, since the first
  // process has ended.
  EXPECT_EQ(run_in_new_process("return localStorage.getItem(\"pixmoor_probe\")", data),
            (json{{"ok", "kept"}}));
  EXPECT_TRUE(fs::is_directory(data / "com.pixmoor.app" / "localstorage"));
  // Another user's data folder holds none of it.
  EXPECT_EQ(run_in_new_process("return localStorage.getItem(\"pixmoor_probe\")",
                               display_->home() / "other-data"),
            (json{{"ok", nullptr}}));
}

// A large folder to scan, and where a scan of it is: the sub-folders it has
// opened so far, as inotify tells them.
class WindowScan : public Window {
 protected:
  // 16 folders of 1500 files make 24000 in total, enough work for the loop to turn several times
  // while a scan is under way.
  static constexpr int kFolders = 16, kFiles = 1500;

  void SetUp() override {
    // Named after the running test, so tests of this fixture do not share a source folder.
    source_ = display_->home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = source_ / fmt::format("d{:02}", f);
      fs::create_directories(folder);
      for (int i = 0; i < kFiles; ++i) std::ofstream(folder / fmt::format("p{}.jpg", i));
    }
    // The watches are added after the files exist, so creating them is not counted as opening.
    // Non-blocking mode lets opened() take what is queued and return at once, even when nothing
    // is.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_, 0);
    // One watch per sub-folder gives each its own descriptor, d00 to d15, so counting distinct
    // descriptors counts folders.
    for (int f = 0; f < kFolders; ++f)
      ASSERT_GE(inotify_add_watch(watch_, (source_ / fmt::format("d{:02}", f)).c_str(), IN_OPEN),
                0);
  }
  void TearDown() override {
    close(watch_);
    fs::remove_all(source_);
  }

  std::string scan_script() const {
    // Doubled braces are how fmt writes a literal brace. Dumping the path as JSON yields a quoted
    // and escaped JavaScript string.
    return fmt::format(
        "return await window.__PIXMOOR__.invoke('scan_local_folder_cmd', "
        "{{sourceDir: {}, skipLiveClips: false}})",
        json(source_.string()).dump());
  }

 public:
  // How many sub-folders the scan has opened by now.
  std::size_t opened() {
    // Aligned because the raw bytes are read as inotify_event structures below.
    alignas(inotify_event) char events[65536];
    // Drains the queue and stops when read returns -1 because nothing is left. Events are gone
    // once read, so their descriptors are kept in opened_ and the result is the total so far, not
    // the number since the last call.
    for (ssize_t n; (n = read(watch_, events, sizeof events)) > 0;)
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        opened_.insert(event->wd);
        // Records vary in length: each is followed by len bytes of name, which may be 0, so the
        // next one starts after both parts.
        at += sizeof(inotify_event) + event->len;
      }
    return opened_.size();
  }

 protected:
  fs::path source_;
  int watch_ = -1;
  std::set<int> opened_;
};

// A slow synchronous command keeps its place in the order of answers, but its
// body runs away from the UI thread: the window's loop turns (a timer fires) in
// the middle of a scan of a large folder.
TEST_F(WindowScan, KeepsItsLoopTurningWhileASlowCommandIsAnswered) {
  with_page([&](Page& page) {
    // Carries the fixture and the result into the timer callback, which as a plain C function
    // pointer cannot capture anything.
    struct Tick {
      WindowScan* test;
      bool midway = false;
    } tick{this};
    // The callback runs on the window's main loop about every millisecond, so it can fire only
    // while that loop is turning.
    const guint timer = g_timeout_add(
        1,
        +[](gpointer data) -> gboolean {
          auto* t = static_cast<Tick*>(data);
          const std::size_t opened = t->test->opened();
          // Counts of 1 to 15 prove that the scan was under way at this tick. With 0 it may not
          // have begun, and with 16 it may already be over.
          if (opened > 0 && opened < kFolders) t->midway = true;
          return G_SOURCE_CONTINUE;
        },
        &tick);
    const json answer = page.call(scan_script());
    // The timer holds a pointer to tick on this stack frame, so it must be removed before the
    // function returns.
    g_source_remove(timer);
    EXPECT_EQ(answer["ok"]["photosCount"], kFolders * kFiles) << answer;
    EXPECT_EQ(opened(), std::size_t{kFolders});
    EXPECT_TRUE(tick.midway) << "the loop stood still while the scan ran";
  });
}

// Closed in the middle of a slow command, the window lets it finish before the
// program goes on to end, as it would have had the command run inline.
TEST_F(WindowScan, ClosedDuringASlowCommandLetsItFinishFirst) {
  with_page([&](Page& page) {
    // The answer is deliberately not waited for; the steps return as soon as the first sub-folder
    // is opened, and the window closes with the scan still running.
    page.start(scan_script());
    run_until([&] { return opened() > 0; });
  });
  // Checked after the program has ended. The kernel queued the events meanwhile, so this call also
  // counts folders opened while nobody was polling; fewer than 16 would mean the scan was cut
  // short.
  EXPECT_EQ(opened(), std::size_t{kFolders});
}

}  // namespace
}  // namespace pixmoor::gtk_test

namespace pixmoor::gtk_test {
namespace {

// Drives the pointer through the X server, as a user's mouse does.
class Pointer {
 public:
  // Uses GDK's own connection to the X server, so GDK must already have opened its default display
  // when a Pointer is made.
  Pointer() : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {}
  void move(int x, int y) {
    // Coordinates are those of the whole screen, not of a window; -1 means the screen the pointer
    // is on.
    send([&] { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); });
  }
  void button(bool down) {
    send([&] { XTestFakeButtonEvent(display_, 1, down, CurrentTime); });
  }

 private:
  template <class Fake>
  void send(Fake fake) {
    // XSync returns once the server has processed the faked input. The pending main loop work is
    // then run, so GTK has reacted to one step before the next is sent.
    fake();
    XSync(display_, False);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }
  Display* display_;
};

// Called when the drop target asks for the data. The array must end with a null pointer, as GTK
// takes no length.
void provide_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  const gchar* uris[] = {static_cast<const gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// A window of another program that files can be dragged from.
GtkWidget* drag_source(const std::string& uri) {
  // Sits in the screen's top left corner at 100 by 100 pixels, so a press at (50, 50) lands on it.
  // The caller destroys the returned window.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  // The handler gets its own copy of the address, because the string passed in may be gone by the
  // time of the drop. The copy is freed when the handler is disconnected, at the latest with the
  // widget.
  g_signal_connect_data(
      box, "drag-data-get", G_CALLBACK(provide_uri), g_strdup(uri.c_str()),
      +[](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
  gtk_widget_show_all(window);
  return window;
}

TEST_F(Window, DroppedFoldersReachThePageAsNotificationsOnly) {
  const fs::path folder = display_->home() / "Dropped photos";
  fs::create_directories(folder);
  // The space in the folder name is escaped in the address, so the plain path expected later shows
  // that the program decodes what it was given.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  const std::string folder_uri = uri;
  g_free(uri);
  with_page([&](Page& page) {
    // Two records are kept: the bridge's drag notifications with their payloads, and a count of
    // the document's own drag events, caught in the capture phase so no handler in the page can
    // hide them.
    page.call(R"(
      window.gtkDrops = [];
      window.gtkPageDragEvents = 0;
      for (const kind of ['enter', 'over', 'drop', 'leave'])
        await window.__PIXMOOR__.listen('shell://drag-' + kind,
                                        (e) => window.gtkDrops.push([kind, e.payload]));
      for (const type of ['dragenter', 'dragover', 'drop'])
        document.addEventListener(type, () => window.gtkPageDragEvents++, true);
      return null;)");
    GtkWidget* source = drag_source(folder_uri);
    // A press before the window is on the screen would miss it and no drag would begin.
    run_until([&] { return gtk_widget_get_mapped(source); });
    auto drops = [&] { return page.call("return window.gtkDrops")["ok"]; };
    auto heard = [&](const char* kind) {
      for (const auto& entry : drops())
        if (entry[0] == kind) return true;
      return false;
    };

    Pointer pointer;
    pointer.move(50, 50);
    pointer.button(true);
    // Ten steps of 55 and 45 pixels lead from (50, 50) to (600, 500). GTK begins a drag only after
    // the pointer has moved some distance with the button held, and a single jump would give the
    // target few motion events.
    for (int step = 1; step <= 10; ++step) pointer.move(50 + step * 55, 50 + step * 45);
    run_until([&] { return heard("enter"); });
    // One more movement inside the window brings an "over" and fixes the drop point. With the
    // window at (200, 192), (620, 520) on the screen becomes (420, 328) in the window, the
    // position expected below.
    pointer.move(620, 520);
    run_until([&] { return heard("over"); });
    pointer.button(false);
    run_until([&] { return heard("drop"); });

    const json seen = drops();
    // Must stop the test when it fails, since front() and back() need a non-empty array.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front()[0], "enter");
    EXPECT_EQ(seen.front()[1]["paths"], json::array({folder.string()}));
    EXPECT_EQ(seen.back()[0], "drop");
    EXPECT_EQ(seen.back()[1]["paths"], json::array({folder.string()}));
    // GTK signals a leave to the target just before a drop as well; the page must not be told of
    // it, or it would see the drag as abandoned.
    for (const auto& entry : seen) EXPECT_NE(entry[0], "leave") << seen;
    // The window's own coordinates: the window sits at (200, 192) on the screen.
    EXPECT_EQ(seen.back()[1]["position"], (json{{"x", 420}, {"y", 328}}));
    // Zero shows that the web view never handled the drag itself, and the unchanged address below
    // that the dropped folder was not opened as a page.
    EXPECT_EQ(page.call("return window.gtkPageDragEvents"), (json{{"ok", 0}}));
    EXPECT_STREQ(webkit_web_view_get_uri(page.view()), "pixmoor://localhost/index.html");
    gtk_widget_destroy(source);
  });
}

}  // namespace
}  // namespace pixmoor::gtk_test
