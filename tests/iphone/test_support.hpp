#pragma once
// Shared helpers of the phone tests: temporary folders and the fixture folder.

#include <filesystem>
#include <string>

namespace pixmoor::iphone::testing {

inline std::filesystem::path photos_fixtures() {
  return std::filesystem::path(PIXMOOR_SOURCE_DIR) / "tests" / "fixtures" / "photos_db";
}

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pixmoor-iphone-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pixmoor::iphone::testing
