// Input that must neither end the program nor hide a photo: path arguments holding a
// NUL, folders the walk cannot list, and a destination that fills up.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "organizer/organize.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using namespace test_support;
using nlohmann::json;

// A folder below `parent` that the walk cannot list, holding one photo.
struct Unlistable {
  fs::path top;      // what to remove afterwards
  fs::path failing;  // the folder whose listing fails
  std::string cause;
};

// Works as root too: a chain of folders whose full path grows past what the system
// takes (ENAMETOOLONG), each made relative to its parent's descriptor.
Unlistable too_deep_folder(const fs::path& parent) {
  const std::string name(200, 'd');
  fs::create_directories(parent);
  platform::UniqueFd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::path path = parent;
  fs::path failing;
  while (path.native().size() < PATH_MAX + 400) {
    EXPECT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    at = platform::UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    path /= name;
    if (failing.empty() && path.native().size() >= PATH_MAX) failing = path;
  }
  const std::string photo = read_bytes(media_fixture("jpeg_plain.jpg")) + "deep";
  platform::UniqueFd file(::openat(at.get(), "deep.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_TRUE(platform::write_all(file.get(), photo));
  return {parent / name, failing, platform::os_error_text(ENAMETOOLONG)};
}

// Only for a user other than root, whom permissions do not stop.
Unlistable locked_folder(const fs::path& parent) {
  place_media("jpeg_plain.jpg", parent / "locked" / "a.jpg", "locked");
  ::chmod((parent / "locked").c_str(), 0300);
  return {parent / "locked", parent / "locked", platform::os_error_text(EACCES)};
}

std::vector<std::function<Unlistable(const fs::path&)>> unlistable_makers() {
  std::vector<std::function<Unlistable(const fs::path&)>> makers{too_deep_folder};
  if (::geteuid() != 0) makers.push_back(locked_folder);
  return makers;
}

void remove_unlistable(const Unlistable& folder) {
  ::chmod(folder.top.c_str(), 0700);
  // Removed through descriptors: the full paths are too long for the system.
  EXPECT_TRUE(platform::remove_tree(folder.top));
}

class BadInput : public CommandTest {
 protected:
  void SetUp() override { place_media("jpeg_plain.jpg", source / "a.jpg"); }

  shell::Answer organize(const fs::path& from) {
    return dispatcher.call("run_local_organize", {{"sourceDir", from.string()},
                                                  {"destRoot", library.string()},
                                                  {"options", {{"preferZh", false}}}});
  }
};

TEST_F(BadInput, PathArgumentsWithANulAreRefusedBeforeAnythingIsTouched) {
  const std::string nul_source = source.string() + std::string("\0/y", 3);
  const std::string nul_dest = library.string() + std::string("\0/z", 3);
  const json options = {{"preferZh", false}};
  struct Case {
    const char* cmd;
    const char* key;
    json args;
  } cases[] = {
      {"scan_local_folder_cmd", "sourceDir", {{"sourceDir", nul_source}, {"skipLiveClips", false}}},
      {"run_local_organize",
       "sourceDir",
       {{"sourceDir", nul_source}, {"destRoot", library.string()}, {"options", options}}},
      {"run_local_organize",
       "destRoot",
       {{"sourceDir", source.string()}, {"destRoot", nul_dest}, {"options", options}}},
      {"reorganize_existing_archive_cmd",
       "destRoot",
       {{"destRoot", nul_dest}, {"options", options}}},
      {"rebuild_location_view_cmd", "destRoot", {{"destRoot", nul_dest}, {"preferZh", false}}},
      {"get_geo_pack_status", "destRoot", {{"destRoot", nul_dest}, {"preferZh", false}}},
      {"import_geo_pack_cmd", "packPath", {{"packPath", nul_source}}},
  };
  for (const Case& c : cases) {
    const auto answer = dispatcher.call(c.cmd, c.args);
    ASSERT_FALSE(answer) << c.cmd;
    EXPECT_EQ(answer.error(),
              fmt::format("invalid args `{}` for command `{}`: a path must not contain a NUL "
                          "character",
                          c.key, c.cmd));
    EXPECT_FALSE(fs::exists(library)) << c.cmd << " made the destination";
    EXPECT_FALSE(fs::exists(home / "data")) << c.cmd << " made the app data folder";
  }
  EXPECT_FALSE(dispatcher.activity.busy->load()) << "the guard was never taken";
}

TEST_F(BadInput, EveryWalkCountsAFolderItCannotList) {
  for (const auto& make : unlistable_makers()) {
    const Unlistable folder = make(source / "sub");
    SCOPED_TRACE(folder.cause);

    const auto scan = dispatcher.call("scan_local_folder_cmd",
                                      {{"sourceDir", source.string()}, {"skipLiveClips", false}});
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ((*scan)["photosCount"], 1);
    EXPECT_EQ((*scan)["errors"], 1);

    dispatcher.host.clear();
    const auto organized = organize(source);
    ASSERT_TRUE(organized) << organized.error();
    EXPECT_EQ((*organized)["newPhotos"], 1);
    EXPECT_EQ((*organized)["errors"], 1);
    const std::string en_text =
        fmt::format("Cannot read {}: {}", folder.failing.string(), folder.cause);
    bool named = false;
    for (const auto& [event, payload] : dispatcher.host.events())
      if (event == "organize-progress" && payload["message"] == en_text) named = true;
    EXPECT_TRUE(named) << "no progress message names " << folder.failing;
    remove_unlistable(folder);

    // The same folder inside the archive: reorganize counts it, rebuild refuses to
    // build a view that would lack its photo.
    const Unlistable archived = make(library / "Photos" / "2020");
    const auto reorganized = dispatcher.call(
        "reorganize_existing_archive_cmd",
        {{"destRoot", library.string()}, {"options", {{"preferZh", false}, {"dryRun", true}}}});
    ASSERT_TRUE(reorganized) << reorganized.error();
    EXPECT_EQ((*reorganized)["errors"], 1);
    const auto rebuilt = dispatcher.call("rebuild_location_view_cmd",
                                         {{"destRoot", library.string()}, {"preferZh", false}});
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error(),
              fmt::format("无法读取 {}: {}", archived.failing.string(), archived.cause));
    EXPECT_FALSE(fs::exists(library / ".pixmoor_loc_rebuild_tmp"));
    remove_unlistable(archived);
  }
}

// The run happens in a child with its own mount namespace, where a tiny memory file
// system stands in for a full disk.
TEST_F(BadInput, AFullDestinationStopsTheRunAndKeepsWhatWasArchived) {
  for (int i = 0; i < 6; ++i)
    place_media("jpeg_plain.jpg", source / fmt::format("p{}.jpg", i),
                std::string(40'000, static_cast<char>('a' + i)));
  fs::create_directories(library);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (::unshare(flags) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", library.c_str(), "tmpfs", 0, "size=120k") != 0)
      ::_exit(77);
    OrganizeOptions options;
    auto result = organize_with_progress(source, library, options, {}, nullptr);
    int status = 0;
    if (result || !result.error().starts_with("目标磁盘空间不足，已停止整理: No space left on "
                                              "device (os error 28)"))
      status |= 1;
    // Every archived file is a whole original; no temporary copy is left.
    std::size_t archived = 0;
    for (const auto& [name, bytes] : file_tree(library)) {
      if (fs::path(name).filename().native().starts_with(".")) {
        if (name.find(".pixmoor.tmp") != std::string::npos) status |= 2;
        continue;
      }
      ++archived;
      bool whole = bytes == read_bytes(source / "a.jpg");
      for (int i = 0; i < 6; ++i)
        whole = whole || bytes == read_bytes(source / fmt::format("p{}.jpg", i));
      if (!whole) status |= 4;
    }
    if (archived == 0 || archived >= 7) status |= 8;
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small file system";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: not failed with the text, 2: temporary left, 4: partial file, 8: nothing kept";
}

}  // namespace
}  // namespace pixmoor::organizer
