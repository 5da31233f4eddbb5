/*
 * Pins the wording with which `ArgReader` refuses command arguments, since the page shows these
 * texts. Each test wraps a JSON object in a request for `cmd_x`, reads one key through a reader
 * and compares either the value or the whole error string. The record tests then hold the static
 * field readers to the same causes, without the prefix that names the argument and command. A last
 * test checks that dispatch turns down names that are merely close to a command's.
 */
#include "commands/args.hpp"

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"

namespace pixmoor::commands {
namespace {

using nlohmann::json;

// The command name is fixed because the expected texts spell it out; a test varies the arguments
// alone.
shell::Request request(json args) {
  return shell::Request{"cmd_x", std::move(args), "main", shell::Reply(), nullptr};
}

TEST(ArgReader, RefusesMissingKeysAndWrongTypesWithTheShellsTexts) {
  // A missing key carries the command name twice: once in this prefix and once in the cause after
  // it.
  const std::string prefix = "invalid args `k` for command `cmd_x`: ";
  // One input with the expected error of three readers; an empty text means the read succeeds. The
  // boolean and optional columns differ in the first two rows alone, where a missing key or a null
  // is an error for `boolean` but not for `optional_boolean`.
  struct Case {
    json args;
    std::string text_error, boolean_error, optional_error;
  } cases[] = {
      {json::object(), prefix + "command cmd_x missing required key k",
       prefix + "command cmd_x missing required key k", ""},
      {{{"k", nullptr}},
       prefix + "invalid type: null, expected a string",
       prefix + "invalid type: null, expected a boolean",
       ""},
      {{{"k", 5}},
       prefix + "invalid type: integer `5`, expected a string",
       prefix + "invalid type: integer `5`, expected a boolean",
       prefix + "invalid type: integer `5`, expected a boolean"},
      {{{"k", -1.5}},
       prefix + "invalid type: floating point `-1.5`, expected a string",
       prefix + "invalid type: floating point `-1.5`, expected a boolean",
       prefix + "invalid type: floating point `-1.5`, expected a boolean"},
      {{{"k", "yes"}},
       "",
       prefix + "invalid type: string \"yes\", expected a boolean",
       prefix + "invalid type: string \"yes\", expected a boolean"},
      {{{"k", true}}, prefix + "invalid type: boolean `true`, expected a string", "", ""},
      {{{"k", json::array()}},
       prefix + "invalid type: sequence, expected a string",
       prefix + "invalid type: sequence, expected a boolean",
       prefix + "invalid type: sequence, expected a boolean"},
      {{{"k", json::object()}},
       prefix + "invalid type: map, expected a string",
       prefix + "invalid type: map, expected a boolean",
       prefix + "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = request(c.args);
    ArgReader args(r);
    auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
    EXPECT_EQ(error_of(args.text("k")), c.text_error) << c.args;
    EXPECT_EQ(error_of(args.boolean("k")), c.boolean_error) << c.args;
    EXPECT_EQ(error_of(args.optional_boolean("k")), c.optional_error) << c.args;
  }
}

// Absent, null and an explicit false all read as false, so a caller cannot tell them apart through
// this method. The extra key `x` shows that unknown keys raise no error.
TEST(ArgReader, OptionalBooleanReadsAbsentAndNullAsFalseAndIgnoresOtherKeys) {
  for (json args : {json::object(), json{{"force", nullptr}}, json{{"force", false}, {"x", 1}}}) {
    auto r = request(args);
    EXPECT_EQ(ArgReader(r).optional_boolean("force"), false) << args;
  }
  auto r = request({{"force", true}});
  EXPECT_EQ(ArgReader(r).optional_boolean("force"), true);
}

// A lone space and a Windows path come back unchanged, so `path` neither trims nor normalises nor
// checks the form of the text.
TEST(ArgReader, PathRefusesANulCharacterAndKeepsEveryOtherText) {
  const std::string named = "/home/ann/Pictures/Pixmoor";
  for (const std::string& text : {named, std::string(" "), std::string("C:\\Users\\Ann")}) {
    auto r = request({{"k", text}});
    EXPECT_EQ(ArgReader(r).path("k"), text);
  }
  // The explicit lengths keep the NUL inside each string; built from the bare literal, the text
  // would end before it. The first case is the folder followed by a NUL and `/etc`, the others a
  // NUL alone and a NUL at the end.
  for (const std::string& text :
       {named + std::string("\0/etc", 5), std::string("\0", 1), std::string("a\0", 2)}) {
    auto r = request({{"k", text}});
    EXPECT_EQ(ArgReader(r).path("k").error(),
              "invalid args `k` for command `cmd_x`: a path must not contain a NUL character");
  }
  // A value that is no string gets the cause `text` gives, not the NUL one.
  auto r = request({{"k", 5}});
  EXPECT_EQ(ArgReader(r).path("k").error(),
            "invalid args `k` for command `cmd_x`: invalid type: integer `5`, expected a string");
}

// The callback's error text is placed behind the usual prefix, so a record parser returns the bare
// cause and must not add the prefix itself.
TEST(ArgReader, RecordRefusalsCarryTheRecordsOwnCause) {
  auto read = std::function<std::expected<int, std::string>(const json&)>(
      [](const json& v) -> std::expected<int, std::string> {
        if (!v.is_object()) return std::unexpected("expected an object");
        return 1;
      });
  auto r = request({{"options", 3}});
  EXPECT_EQ(ArgReader(r).record<int>("options", read).error(),
            "invalid args `options` for command `cmd_x`: expected an object");
  // With the key absent the error is the missing-key text rather than the callback's "expected an
  // object".
  auto missing = request(json::object());
  EXPECT_EQ(
      ArgReader(missing).record<int>("options", read).error(),
      "invalid args `options` for command `cmd_x`: command cmd_x missing required key options");
}

// A field inside a record is refused with the same cause as an argument of its type, so
// the page reads one wording whichever way a value came.
TEST(ArgReader, RecordFieldsAreRefusedWithTheCausesOfArguments) {
  const std::string prefix = "invalid args `k` for command `cmd_x`: ";
  // Cuts the prefix off an argument's error so that it can be compared with a field's. For 5 read
  // as text both sides are then "invalid type: integer `5`, expected a string".
  const auto cause_of = [&](const auto& result) {
    return result ? std::string() : result.error().substr(prefix.size());
  };
  const auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
  // The string of length 3 holds a NUL, which brings the path refusal into the comparison next to
  // the type errors.
  for (const json& value : {json(nullptr), json(5), json(-1.5), json("yes"), json(true),
                            json(std::string("a\0b", 3)), json::array(), json::object()}) {
    auto r = request({{"k", value}});
    const ArgReader args(r);
    EXPECT_EQ(error_of(ArgReader::text_field(value)), cause_of(args.text("k"))) << value;
    EXPECT_EQ(error_of(ArgReader::path_field(value)), cause_of(args.path("k"))) << value;
    EXPECT_EQ(error_of(ArgReader::boolean_field(value)), cause_of(args.boolean("k"))) << value;
  }
  // The loop compares errors alone, so these two lines check that accepted values also come
  // through.
  EXPECT_EQ(ArgReader::path_field("/home/ann"), "/home/ann");
  EXPECT_EQ(ArgReader::boolean_field(false), false);
}

// A changed capital, a space at either end, an empty name and a plugin name all give false, so the
// lookup must neither trim nor fold case.
TEST(Dispatch, AcceptsOnlyExactNames) {
  for (auto name : {"Open_folder_in_explorer", "open_folder_in_explorer ",
                    " open_folder_in_explorer", "", "plugin:app|version"}) {
    shell::Request r{name, json::object(), "main", shell::Reply(), nullptr};
    EXPECT_FALSE(dispatch_command(r)) << name;
  }
}

}  // namespace
}  // namespace pixmoor::commands
