// The parts of the window host that need no display: the drop protocol, the
// dialog options and filters, and the injected bridge.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <memory>

#include "shell/app.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/drag.hpp"
#include "shell/shell.hpp"

namespace pixmoor::shell::gtk {
namespace {

using nlohmann::json;

// Only file URIs with no host or with localhost give a path, percent-decoded and in the order
// given. Three of these seven survive; an unfit one is left out without spoiling the rest.
TEST(DroppedPaths, KeepsLocalFilesOnlyDecoded) {
  const std::vector<std::string> uris = {
      "file:///home/user/Photos%202024",          // escaped space
      "file://localhost/srv/%E7%85%A7%E7%89%87",  // UTF-8 name, explicit local host
      "https://example.com/a.jpg",
      "file://otherhost/share/x",
      "file:///bad%2Fslash",  // an escaped slash would change the path
      "file:///tmp/with%00nul",
      "file:///tmp/last/",
  };
  EXPECT_EQ(dropped_paths(uris),
            (std::vector<std::string>{"/home/user/Photos 2024", "/srv/照片", "/tmp/last/"}));
  EXPECT_TRUE(dropped_paths({}).empty());
}

// Collects what reaches the page, as the pipe host would frame it.
class RecordingHost final : public Host {
 public:
  // Runs the work before returning, so the tests need no main loop and can look at the delivered
  // frames straight after a call.
  void post_to_ui(std::function<void()> fn) override { fn(); }
  void deliver_event(const std::string& window, const std::string& event,
                     const nlohmann::ordered_json& payload) override {
    delivered.push_back({{"window", window}, {"event", event}, {"payload", payload}});
  }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  Answer window_query(const std::string&, std::string_view) override { return nullptr; }
  void dialog(std::string_view, const json&, Reply reply) override { reply.ok(nullptr); }
  bool set_window_icons(const std::string&) override { return false; }
  void exit(int) override {}
  void restart() override {}

  std::vector<json> delivered;
};

// Joins a DragTracker to a real AppHandle: what the tracker reports goes through notify_drag and
// ends as a frame in host_.delivered. The tests call the tracker by hand, with settle_leave as the
// moment a leave becomes final.
class DragToPage : public ::testing::Test {
 protected:
  DragToPage()
      : app_(std::make_shared<const AppContext>(), std::make_shared<StateRegistry>()),
        tracker_([this](std::string_view kind, const std::vector<std::string>& paths, double x,
                        double y) { ASSERT_TRUE(notify_drag(app_, kind, paths, x, y)); }) {
    app_.attach_host(&host_);
    for (const char* kind : {"enter", "over", "drop", "leave"})
      app_.listen("main", std::string("shell://drag-") + kind);
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> kinds;
    for (const auto& frame : host_.delivered) kinds.push_back(frame["event"]);
    return kinds;
  }

  // host_ is declared first so that it is destroyed last: app_ is given its address in the
  // constructor, and the tracker's callback uses app_ in turn.
  RecordingHost host_;
  AppHandle app_;
  DragTracker tracker_;
};

TEST_F(DragToPage, DropSendsEnterOverAndDropWithThePaths) {
  EXPECT_TRUE(tracker_.motion(10, 20));   // the paths must be fetched first
  EXPECT_FALSE(tracker_.motion(11, 21));  // still waiting: nothing to tell yet
  // The paths release the held-back enter event, at the latest position rather than the first:
  // (11, 21), not (10, 20).
  tracker_.received({"/photos/2024"});
  EXPECT_FALSE(tracker_.motion(30, 40));
  // GTK reports a leave just before each drop; it must not reach the page.
  tracker_.leave();
  // The drop cancels the pending leave, so settle_leave has nothing to send. The drop event itself
  // waits for the next received call and carries those two paths instead of the one known since
  // the enter.
  tracker_.drop(31, 41);
  tracker_.settle_leave();
  tracker_.received({"/photos/2024", "/photos/2025"});

  EXPECT_EQ(kinds(), (std::vector<std::string>{"shell://drag-enter", "shell://drag-over",
                                               "shell://drag-drop"}));
  EXPECT_EQ(
      host_.delivered[0],
      (json{{"window", "main"},
            {"event", "shell://drag-enter"},
            {"payload", {{"paths", {"/photos/2024"}}, {"position", {{"x", 11}, {"y", 21}}}}}}));
  EXPECT_EQ(host_.delivered[1]["payload"]["position"], (json{{"x", 30}, {"y", 40}}));
  EXPECT_EQ(host_.delivered[2]["payload"], (json{{"paths", {"/photos/2024", "/photos/2025"}},
                                                 {"position", {{"x", 31}, {"y", 41}}}}));

  // A new drag starts from the beginning.
  EXPECT_TRUE(tracker_.motion(1, 1));
}

TEST_F(DragToPage, LeavingSendsLeaveOnlyAfterAnEnter) {
  tracker_.motion(5, 5);
  tracker_.leave();  // gone before the paths arrived
  tracker_.settle_leave();
  // An answer that comes after the drag has ended is dropped, and the next motion has to ask for
  // the paths again.
  tracker_.received({"/ignored"});
  EXPECT_TRUE(host_.delivered.empty());

  EXPECT_TRUE(tracker_.motion(5, 5));
  tracker_.received({"/a"});
  tracker_.leave();
  // This motion withdraws the leave, so the settle_leave after it sends nothing and the page sees
  // only an over event.
  tracker_.motion(6, 6);  // back before the leave counted
  tracker_.settle_leave();
  tracker_.leave();
  tracker_.settle_leave();
  // The leave went out with the settle before this one; settling again must not repeat it.
  tracker_.settle_leave();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"shell://drag-enter", "shell://drag-over",
                                               "shell://drag-leave"}));
  EXPECT_EQ(host_.delivered.back()["payload"]["paths"], json::array());
}

// fnmatch runs without flags here, so the pattern itself has to accept both letter cases. It
// returns 0 for a match.
TEST(ExtensionPattern, MatchesEitherLetterCaseAndNothingElse) {
  struct Case {
    const char* extension;
    std::vector<const char*> matching, other;
  };
  // A name needs the dot before its extension, so plain clgp fails. The characters ? and [ count
  // literally: a?[ must not match f.ab[. A lone * is the exception and takes names even without a
  // dot.
  const Case cases[] = {
      {"clgp", {"pack.clgp", "PACK.CLGP", "a.ClGp"}, {"pack.clg", "pack.clgpx", "clgp", "a.txt"}},
      {"tar.gz", {"x.tar.gz", "x.TAR.GZ"}, {"x.tarxgz", "x.gz"}},
      {"a?[", {"f.a?[", "f.A?["}, {"f.ab[", "f.a?"}},
      {"*", {"anything", "a.b"}, {}},
  };
  for (const auto& c : cases) {
    const std::string pattern = extension_pattern(c.extension);
    for (const char* name : c.matching)
      EXPECT_EQ(fnmatch(pattern.c_str(), name, 0), 0) << pattern << " " << name;
    for (const char* name : c.other)
      EXPECT_NE(fnmatch(pattern.c_str(), name, 0), 0) << pattern << " " << name;
  }
}

TEST(DialogOptions, ReadsThePagesOptionsAndNamesAWrongOne) {
  auto parsed = parse_dialog_options(
      "open", json{{"title", "Pick"},
                   {"directory", false},
                   {"multiple", true},
                   {"defaultPath", "/tmp"},
                   {"filters", {{{"name", "Pixmoor GeoPack"}, {"extensions", {"clgp"}}}}}});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->title, "Pick");
  EXPECT_TRUE(parsed->multiple);
  EXPECT_EQ(parsed->default_path, "/tmp");
  ASSERT_EQ(parsed->filters.size(), 1u);
  EXPECT_EQ(parsed->filters[0].name, "Pixmoor GeoPack");
  EXPECT_EQ(parsed->filters[0].extensions, std::vector<std::string>{"clgp"});

  auto message = parse_dialog_options("message", json{{"message", "Hi"}, {"kind", "warning"}});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, "Hi");
  EXPECT_EQ(message->level, "warning");
  // Null counts as no options and is accepted, whereas an array is refused below.
  EXPECT_TRUE(parse_dialog_options("open", nullptr));

  // Each refusal names the option at fault and the dialog asked for. A filter fails both when
  // extensions is missing and when its list holds a number.
  const std::pair<json, const char*> bad[] = {
      {json{{"title", 5}},
       "invalid args `options.title` for command `plugin:dialog|open`: expected a string"},
      {json{{"directory", "yes"}},
       "invalid args `options.directory` for command `plugin:dialog|open`: expected a boolean"},
      {json{{"filters", {{{"name", "x"}}}}},
       "invalid args `options.filters` for command `plugin:dialog|open`: expected a list of {name, "
       "extensions}"},
      {json{{"filters", {{{"name", "x"}, {"extensions", {1}}}}}},
       "invalid args `options.filters` for command `plugin:dialog|open`: expected a list of {name, "
       "extensions}"},
      {json::array(),
       "invalid args `options` for command `plugin:dialog|open`: expected an object"},
  };
  for (const auto& [options, text] : bad) {
    auto refused = parse_dialog_options("open", options);
    ASSERT_FALSE(refused) << options;
    EXPECT_EQ(refused.error(), text);
  }
}

TEST(BridgeScript, CarriesTheKeyAndTheWebKitTransport) {
  // Four rounds of 16 characters make a 64-character key.
  std::string key;
  for (int i = 0; i < 4; ++i) key += "0123456789abcdef";
  auto script = bridge_script(key);
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->find("__PIXMOOR_KEY__"), std::string::npos);
  EXPECT_EQ(script->find("__PIXMOOR_TRANSPORT__"), std::string::npos);
  const auto at = script->find("\"" + key + "\"");
  ASSERT_NE(at, std::string::npos);
  // `at` is the opening quote, so at + 64 is the key's last character. Searching from there cannot
  // find the same copy again and fails the test only if another follows.
  EXPECT_EQ(script->find(key, at + key.size()), std::string::npos);
  EXPECT_NE(script->find(transport_source()), std::string::npos);
  EXPECT_NE(script->find("window.webkit.messageHandlers.pixmoor"), std::string::npos);
}

}  // namespace
}  // namespace pixmoor::shell::gtk
