// The cloud count: the dry run, its reading, its cache and its throw-away folder.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "icloud/account.hpp"
#include "icloud/cloud_count.hpp"
#include "platform/os_error.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;

}  // namespace

// Stands outside the unnamed namespace because googletest finds PrintTo by argument-dependent
// lookup, which would not look in there. A failed comparison then shows the result as JSON.
void PrintTo(const CloudCountResult& r, std::ostream* out) { *out << to_json(r).dump(); }

namespace {

class CountTest : public testing::EngineTest {
 protected:
  CountTest() { standin.sign_in(); }
  // Forces a fresh query by default, so a test that means to read the cache has to pass false. The
  // short limits give a query 3 seconds.
  std::expected<CloudCountResult, std::string> count(bool force = true, bool skip = false) {
    return run(query_icloud_cloud_count(manager, force, skip, short_limits()));
  }
  // The temporary folder itself must still exist, since is_empty throws on a missing path.
  bool probe_folders_gone() const { return fs::is_empty(standin.tmp()); }
  std::optional<std::uint64_t> cached() {
    return run(cached_count_for(manager, {"user@example.com", "cn"}));
  }
};

json line(std::string text, std::string stream = "stderr") {
  return {{"text", std::move(text)}, {"stream", std::move(stream)}};
}

TEST_F(CountTest, CountThenListingIsStoppedAndCached) {
  // This engine never finishes by itself, ignores SIGTERM and has a child holding its pipes. The
  // count therefore has to come from the line alone, with "1,234" read as 1234, and stopping the
  // engine needs more than a polite signal.
  standin.scenario({{"lines",
                     {line("INFO Looking up all photos and videos..."),
                      line("INFO Downloading 1,234 original photos and videos to x ...")}},
                    {"then", "list_forever"},
                    {"write_in_dir", true},
                    {"ignore_sigterm", true},
                    {"grandchild", {{"mode", "keeps_pipes"}}}});
  EXPECT_EQ(count(), (CloudCountResult{1234, true, std::nullopt}));
  EXPECT_EQ(cached(), 1234u);
  EXPECT_TRUE(probe_folders_gone()) << "removed with what the engine wrote into it";
  EXPECT_EQ(standin.records("start")[0]["stdin"], "null");
  EXPECT_TRUE(standin.no_engine_left());

  // Answered from the cache without the engine, whatever the Live-clip flag.
  fs::remove(standin.bin() / "icloudpd");
  // The flag is true here and was false when the count was stored, so a cache keyed by the flag
  // would miss and fail on the absent engine.
  EXPECT_EQ(count(false, true), (CloudCountResult{1234, true, std::nullopt}));
  EXPECT_EQ(count(true).error(), "未找到 iCloud 同步引擎 (icloudpd)");
  // The cache belongs to user name and domain together.
  standin.sign_in("user@example.com", "com");
  EXPECT_EQ(count(false).error(), "未找到 iCloud 同步引擎 (icloudpd)");
}

TEST_F(CountTest, WhatTheOutputAnswers) {
  struct Case {
    std::string name;
    json scenario;
    CloudCountResult expected;
  };
  const std::string unreadable = "未能读取 iCloud 云端数量，可能需要重新登录 iCloud";
  // A positive count is final at once, which is why the "hang" cases still get an answer. A zero
  // is only provisional: in "zero then 42" the later line on the other stream replaces it. Without
  // a count, the message is the code notice, the last line trimmed, or the general text when
  // nothing was printed.
  const std::vector<Case> cases = {
      {"first original",
       {{"lines", {line("INFO Downloading the first original photo")}}, {"then", "hang"}},
       {1, true, std::nullopt}},
      {"no photos then exit",
       {{"lines", {line("INFO No photos to download")}}},
       {0, true, std::nullopt}},
      {"zero then 42",
       {{"lines",
         {line("INFO All photos and videos have been downloaded"),
          line("INFO Downloading 42 original videos", "stdout")}}},
       {42, true, std::nullopt}},
      {"split line",
       {{"lines",
         {{{"text", "INFO Downloading 7 original photos"}, {"split_at", 17}, {"gap_ms", 200}}}},
        {"then", "hang"}},
       {7, true, std::nullopt}},
      {"no line feed at the end",
       {{"lines", {{{"text", "INFO Downloading 9 original photos"}, {"no_newline", true}}}}},
       {9, true, std::nullopt}},
      {"silent exit",
       {{"lines", json::array()}, {"exit_code", 1}},
       {std::nullopt, true, unreadable}},
      {"English error line",
       {{"lines", {line("  ERROR Service unavailable  ")}}, {"exit_code", 1}},
       {std::nullopt, true, "ERROR Service unavailable"}},
      {"rejection is not acted on",
       // One stream: which of two streams spoke last is up to the scheduler.
       {{"lines", {line("ERROR Invalid email/password combination"), line("INFO bye")}},
        {"exit_code", 1}},
       {std::nullopt, true, "INFO bye"}},
      {"code prompt",
       {{"lines", {line("INFO Two-factor authentication is required")}}, {"then", "hang"}},
       {std::nullopt, true, "iCloud 登录凭证需要重新验证 6 位验证码"}},
      {"code prompt after 8191 bytes is not seen",
       {{"lines",
         {{{"text", "INFO Two-factor authentication is required"},
           {"filler_bytes_before", 12000}}}},
        {"exit_code", 1}},
       {std::nullopt, true, "INFO Two-factor authentication is required"}},
      {"invalid UTF-8 is replaced",
       {{"lines", {line("INFO Downloading 3 original photos")}},
        {"invalid_utf8", {{"stream", "stdout"}, {"at", "start"}}}},
       {3, true, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a count stored by the previous case would still be there when a case without a
    // count expects an empty cache.
    run(clear_count_cache(manager));
    standin.scenario(c.scenario);
    EXPECT_EQ(count(), c.expected);
    EXPECT_EQ(cached(), c.expected.total_items) << "the cache holds every count found";
    EXPECT_TRUE(probe_folders_gone());
  }
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(CountTest, DeadlineLeavesTheCacheAndNoEngine) {
  // The old value is put in first so that the test can tell a kept entry from one overwritten or
  // cleared by the failed query.
  run(store_count(manager, {"user@example.com", "cn"}, 77));
  standin.scenario(
      {{"lines", json::array()}, {"then", "hang"}, {"ignore_sigterm", true}, {"skip_live", true}});
  // The engine hangs without a line, so the 3 second deadline ends the query. That is reported
  // inside the result, not as an error.
  EXPECT_EQ(count(true, true),
            (CloudCountResult{std::nullopt, true, "查询 iCloud 云端数量超时，可稍后重试"}));
  EXPECT_EQ(cached(), 77u);
  EXPECT_TRUE(probe_folders_gone());
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(CountTest, NoAccountOrSessionIsNotQueried) {
  standin.scenario({});
  fs::remove(standin.cookies() / "session");
  // The account is still there, but the only cookie file left holds 20 bytes, which does not pass
  // for a session.
  testing::write_file(standin.cookies() / "short", std::string(20, 'c'));
  EXPECT_EQ(count(), (CloudCountResult{}));
  fs::remove(standin.account_file());
  // Now the reverse: a cookie file one byte longer is present and the account is missing.
  testing::write_file(standin.cookies() / "long", std::string(21, 'c'));
  EXPECT_EQ(count(), (CloudCountResult{}));
  EXPECT_TRUE(standin.records().empty()) << "the engine never ran";
  // A temporary folder that is a file: the throw-away folder cannot be made.
  standin.sign_in();
  fs::remove_all(standin.tmp());
  testing::write_file(standin.tmp(), "not a folder");
  auto failed = count();
  ASSERT_FALSE(failed);
  // Only the prefix is compared, as the system's own text follows it.
  EXPECT_TRUE(failed.error().starts_with("创建临时查询目录失败: ")) << failed.error();
}

}  // namespace
}  // namespace pixmoor::icloud
