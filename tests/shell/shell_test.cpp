/*
 * Drives the shell in process: a Builder turns a hand-made AppContext into a Shell, and requests
 * pushed through route() come back as recorded answers. The ShellRouting fixture owns the
 * compressed asset bytes, the list of commands that reached the handler, and the helpers that
 * build the context, the shell and each request. Routing tests compare exact answer texts, because
 * the page receives these as they are. The other tests call the shell's parts directly, from state
 * registry and URL rules to frame parsing and Z85.
 */
#include "shell/shell.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "shell/frame.hpp"
#include "shell/z85.hpp"

namespace pixmoor::shell {
namespace {

using nlohmann::json;
// What the shell answers: the ordered type, as every answer is.
using Record = nlohmann::ordered_json;

// size goes in as the capacity of out and comes back as the number of bytes written. The buffer
// therefore starts at the encoder's worst-case bound and is cut down afterwards; without the
// resize the stream would end in unused zeros.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// GoogleTest builds a new fixture for each test, so dispatched starts empty every time.
struct ShellRouting : ::testing::Test {
  std::vector<std::uint8_t> page = brotli("<div id=\"root\"></div>");
  std::vector<std::uint8_t> icon = brotli(std::string("\x89PNG\r\n\x1a\n....", 12));
  std::vector<std::string> dispatched;

  // The asset bytes belong to the fixture and so outlive each shell a test builds, whatever the
  // asset table keeps of them. plugin:window|set_title is absent from the allowed list, which is
  // what the ACL refusal in the routing test rests on.
  AppContext context() {
    AppContext ctx;
    ctx.product_name = "Pixmoor";
    ctx.package.version = SemVer::parse("0.9.7");
    WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    ctx.windows.push_back(main);
    ctx.permissions.windows = {"main"};
    ctx.permissions.allowed = {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                               "plugin:event|emit"};
    ctx.assets.assets = {{"/index.html", page}, {"/app-icon.png", icon}};
    return ctx;
  }

  // The handler captures the fixture, so the shell must not outlive the test. Returning false
  // passes the command back, and the shell then answers "not found". The second ok() is there to
  // be dropped: callers assert that exactly one answer arrived.
  Shell make_shell() {
    Builder builder;
    builder.invoke_handler([this](Request& r) {
      if (r.cmd != "known") return false;
      dispatched.push_back(r.cmd);
      r.reply.ok(Record{{"args", r.args}});
      r.reply.ok("a second answer is never sent");
      return true;
    });
    auto shell = builder.build(context());
    EXPECT_TRUE(shell.has_value());
    return std::move(*shell);
  }

  // The reply callback writes to a local vector by reference, so this helper suits only commands
  // answered before route() returns. The window label "main" has to match permissions.windows in
  // context().
  std::vector<Answer> call(Shell& shell, std::string_view key, std::string cmd,
                           json args = json::object()) {
    std::vector<Answer> answers;
    Request r{std::move(cmd), std::move(args), "main",
              Reply([&](Answer a) { answers.push_back(std::move(a)); }), nullptr};
    shell.route(key, std::move(r));
    return answers;
  }
};

TEST_F(ShellRouting, RoutesByKeyThenPermissionsThenTheProgramsHandler) {
  Shell shell = make_shell();
  const std::string key = shell.key();
  // Z85 writes 4 bytes as 5 characters, so 20 characters carry a key of 16 bytes.
  ASSERT_EQ(key.size(), 20u);

  // The cases pin the order of the checks. A permitted plugin command with an empty key is refused
  // for its key, not its permission. "known" is not in the allowed list and still succeeds, so
  // that list does not govern the program's own commands. Names match exactly: a capital letter or
  // a trailing space gives "not found".
  struct Case {
    std::string key, cmd;
    Answer expected;
  } cases[] = {
      {"wrong", "known", std::unexpected("Command known refused: invalid request key")},
      {"", "plugin:app|version",
       std::unexpected("Command plugin:app|version refused: invalid request key")},
      {key, "known", Record{{"args", {{"x", 1}}}}},
      {key, "Known", std::unexpected("Command Known not found")},
      {key, "known ", std::unexpected("Command known  not found")},
      {key, "plugin:app|version", Record("0.9.7")},
      {key, "plugin:window|set_title",
       std::unexpected("Command plugin:window|set_title not allowed by ACL")},
  };
  for (const auto& c : cases) {
    auto answers = call(shell, c.key, c.cmd, {{"x", 1}});
    // Stops here on a wrong count, since answers[0] of an empty vector would be undefined.
    ASSERT_EQ(answers.size(), 1u) << c.cmd;
    EXPECT_EQ(answers[0], c.expected) << c.cmd;
  }
  // Only the one good call reached the handler.
  EXPECT_EQ(dispatched, std::vector<std::string>{"known"});
}

TEST_F(ShellRouting, FacilityArgumentsThatDoNotDecodeAreRefusedWithTheShellsTexts) {
  Shell shell = make_shell();
  // A null event counts as a wrong type, not as a missing key. For unlisten the id is judged
  // first: {"event": 5} without an eventId complains about eventId, and only a usable id lets the
  // check reach event.
  struct Case {
    std::string cmd;
    json args;
    std::string refusal;
  } cases[] = {
      {"plugin:event|listen", json::object(),
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
       "missing required key event"},
      {"plugin:event|listen",
       {{"event", 5}},
       "invalid args `event` for command `plugin:event|listen`: expected a string"},
      {"plugin:event|emit",
       {{"event", nullptr}},
       "invalid args `event` for command `plugin:event|emit`: expected a string"},
      {"plugin:event|unlisten",
       {{"event", 5}},
       "invalid args `eventId` for command `plugin:event|unlisten`: expected an id"},
      {"plugin:event|unlisten",
       {{"event", "x"}, {"eventId", -1}},
       "invalid args `eventId` for command `plugin:event|unlisten`: expected an id"},
      {"plugin:event|unlisten",
       {{"eventId", 1u}},
       "invalid args `event` for command `plugin:event|unlisten`: command "
       "plugin:event|unlisten missing required key event"},
  };
  for (const auto& c : cases) {
    auto answers = call(shell, shell.key(), c.cmd, c.args);
    ASSERT_EQ(answers.size(), 1u) << c.cmd;
    // An unexpected success becomes an empty text, which matches no refusal, instead of calling
    // error() on an answer that holds a value.
    EXPECT_EQ(answers[0] ? "" : answers[0].error(), c.refusal) << c.cmd << " " << c.args;
  }
}

// call() catches nothing, so the exception has to be turned into an answer inside route(). The
// text joins the command name and what().
TEST_F(ShellRouting, AnExceptionInAHandlerAnswersInsteadOfEndingTheProcess) {
  Builder builder;
  builder.invoke_handler([](Request&) -> bool { throw std::runtime_error("boom"); });
  auto shell = builder.build(context());
  ASSERT_TRUE(shell);
  auto answers = call(*shell, shell->key(), "anything");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Answer(std::unexpected("internal error in anything: boom")));
}

// The context stores Brotli streams, so getting the plain markup back shows that serve_asset()
// decompresses. A path that is not in the table yields nothing.
TEST_F(ShellRouting, ServesEmbeddedFilesWithTheirContentTypes) {
  const AppContext ctx = context();
  auto page = serve_asset(ctx, "/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(page->bytes, "<div id=\"root\"></div>");
  auto png = serve_asset(ctx, "/app-icon.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->mime, "image/png");
  EXPECT_FALSE(serve_asset(ctx, "/../etc/passwd"));
}

// Busy is local to the test, so the expected message spells out the class GoogleTest generates
// from suite and test name. Renaming either one changes that text. The last check shows that a
// refused registration leaves the first object in place.
TEST(StateRegistry, KeepsOneObjectPerType) {
  struct Busy {
    int value;
  };
  StateRegistry registry;
  registry.manage(Busy{1});
  EXPECT_EQ(registry.get<Busy>()->value, 1);
  EXPECT_EQ(registry.get<int>(), nullptr);
  try {
    registry.manage(Busy{2});
    FAIL() << "a second registration must be refused";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(
        e.what(),
        "state for type 'pixmoor::shell::(anonymous namespace)::"
        "StateRegistry_KeepsOneObjectPerType_Test::TestBody()::Busy' is already being managed");
  }
  EXPECT_EQ(registry.get<Busy>()->value, 1);
}

TEST(Events, NamesAreLimitedToTheirAlphabet) {
  for (auto name : {"device-health-changed", "shell://drag-drop", "a_b:c/d-1"})
    EXPECT_TRUE(valid_event_name(name)) << name;
  // Apart from the empty name, each of these has just one character outside the alphabet, so that
  // character alone causes the refusal.
  for (auto name : {"", "has space", "semi;colon", "dot.name", "quote\""})
    EXPECT_FALSE(valid_event_name(name)) << name;
}

TEST(Opener, AcceptsOnlyItsSchemesJudgedOnTheParsedUrl) {
  const std::vector<std::string> patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (auto url : {"https://example.com/x", "HTTP://example.com", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(opener_url_allowed(patterns, url)) << url;
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "https:///nohost", "https:relative",
                   " https://example.com", "ftp://example.com", "mailto", ""})
    EXPECT_FALSE(opener_url_allowed(patterns, url)) << url;
}

TEST(SemVer, ParsesOnlyThreeNumbers) {
  EXPECT_EQ(SemVer::parse("0.9.7").text(), "0.9.7");
  for (auto bad : {"0.9", "0.9.7.1", "01.2.3", "a.b.c", "1.2.3-", ""})
    EXPECT_THROW(SemVer::parse(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace pixmoor::shell

namespace pixmoor::shell {
namespace {

// expected maps an argument to the field repeated somewhere beneath it, at whatever depth: the
// repeated "a" inside organizeOptions is filed under "req". Repeated argument names, repeated
// frame fields and repeats outside args are not recorded.
TEST(ParseFrame, NotesFieldsNamedTwiceInsideAnArgument) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {R"({"id":1,"args":{"options":{"dryRun":true,"dryRun":false}}})", {{"options", "dryRun"}}},
      {R"({"id":1,"args":{"req":{"organizeOptions":{"a":1,"a":2}}}})", {{"req", "a"}}},
      {R"({"id":1,"args":{"list":[{"k":1,"k":2}]}})", {{"list", "k"}}},
      {R"({"id":1,"args":{"mode":"usb","mode":"wifi"}})", {}},
      {R"({"id":1,"id":2,"args":{"x":{"a":1,"b":2}}})", {}},
      {R"({"id":1,"other":{"x":{"a":1,"a":2}},"args":{}})", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_frame(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->duplicate_fields, c.expected) << c.text;
  }
  EXPECT_FALSE(parse_frame("{not json"));
}

TEST(ParseFrame, RefusesFramesNestedTooDeep) {
  // The frame object and args make two levels, and depth - 2 arrays supply the rest. depth must be
  // at least 3: at 2 the value of "a" is missing, and below that the unsigned subtraction wraps.
  auto nested = [](std::size_t depth) {
    return R"({"id":1,"args":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
           "}}";
  };
  EXPECT_TRUE(parse_frame(nested(kMaxFrameDepth)));
  // Still well-formed JSON, so depth alone is the reason for refusal; the limit itself is accepted
  // above.
  EXPECT_FALSE(parse_frame(nested(kMaxFrameDepth + 1)));
  EXPECT_FALSE(parse_frame(nested(100000)));
  // Brackets inside texts are no nesting, escaped quotes do not end a text.
  const std::string brackets(1000, '[');
  EXPECT_TRUE(parse_frame(R"({"id":1,"args":{"a":")" + brackets + R"(\"}"}})"));
  // The text is one escaped backslash, so the quote after it does end the text and the brackets
  // behind it count: depth 3 is over 2. In the next case the quote is escaped, the three brackets
  // stay inside the text, and the depth is just 2.
  EXPECT_TRUE(nested_deeper_than(R"(["\\",[[]]])", 2));
  EXPECT_FALSE(nested_deeper_than(R"(["\"[[[",[]])", 2));
  EXPECT_TRUE(nested_deeper_than("[[]]", 1));
}

TEST(Z85, EncodesTheReferenceVectorAndTheLaunchKeyInIt) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  // Each group of four bytes is one big-endian number written as five base-85 digits. Zero keeps
  // its leading digits as 00000; 0xFFFFFFFF is 85 times 50529027, hence the final 0.
  const std::uint8_t extremes[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(extremes), "00000%nSc0");
  // Three bytes do not fill a group, and the encoder throws instead of padding.
  EXPECT_THROW(z85_encode(std::span(hello, 3)), std::logic_error);

  Builder builder;
  auto shell = builder.build([] {
    AppContext ctx;
    WindowConfig window;
    window.label = "main";
    window.page = "index.html";
    ctx.windows.push_back(window);
    // static keeps the byte alive after the lambda returns, since build() runs only then.
    static const std::uint8_t page[] = {0};
    ctx.assets.assets = {{"/index.html", page}};
    return ctx;
  }());
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->key().size(), 20u);
}

}  // namespace
}  // namespace pixmoor::shell
