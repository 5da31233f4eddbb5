#pragma once
// A generated phone library served by the simulated phone, and what the tests compare
// the backup against: the simulator's own files by SHA-256.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "../platform/temp_dir.hpp"
#include "organizer/digest.hpp"
#include "sim_phone.hpp"

namespace pixmoor::backup::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::test_support::TempDir;

struct GeneratedAsset {
  std::string filename;
  std::string devicePath;
  std::uint64_t size = 0;
  std::string sha256;  // empty when the original is not on the phone
  std::int64_t createdUnix = 0;
  bool onPhone = true;
  bool trashed = false;
};

// library.py's tree for one phone, under `folder`.
struct PhoneLibrary {
  fs::path files;
  std::vector<GeneratedAsset> assets;

  PhoneLibrary(const fs::path& folder, int count, int seed, const std::string& extra = "") {
    files = folder;
    const std::string command = "python3 " PIXMOOR_SOURCE_DIR "/tools/simphone/library.py '" +
                                files.string() + "' --count " + std::to_string(count) + " --seed " +
                                std::to_string(seed) + " " + extra;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("library.py failed");
    std::ifstream in(files.string() + ".manifest.json");
    const json manifest = json::parse(in);
    for (const json& a : manifest["assets"]) {
      GeneratedAsset asset;
      asset.filename = a["filename"];
      asset.devicePath = a["devicePath"];
      asset.size = a["size"].is_null() ? 0 : a["size"].get<std::uint64_t>();
      asset.sha256 = a["sha256"].is_null() ? "" : a["sha256"].get<std::string>();
      asset.createdUnix = a["createdUnix"];
      asset.onPhone = a["onPhone"];
      asset.trashed = a["trashed"];
      assets.push_back(asset);
    }
  }

  // The scenario's "synthetic" map for the originals served generated; empty when none.
  json synthetic() const {
    std::ifstream in(files.string() + ".synthetic.json");
    return in ? json::parse(in) : json::object();
  }

  const GeneratedAsset& named(const std::string& filename) const {
    for (const auto& a : assets)
      if (a.filename == filename) return a;
    throw std::runtime_error("no asset " + filename);
  }
  // Originals a backup must bring home: active, on the phone, with one plain name.
  std::set<std::string> active_digests() const {
    std::set<std::string> out;
    for (const auto& a : assets)
      if (!a.trashed && a.onPhone && a.filename.find_first_of("/\\") == std::string::npos)
        out.insert(a.sha256);
    return out;
  }
  std::size_t active_count() const {
    std::size_t n = 0;
    for (const auto& a : assets) n += a.trashed ? 0 : 1;
    return n;
  }
};

inline json usb(int device_id) { return {{"device_id", device_id}, {"kind", "USB"}}; }

inline json phone(const std::string& udid, int device_id, const fs::path& files) {
  return {{"udid", udid},
          {"attachments", json::array({usb(device_id)})},
          {"afc_root", files.string()},
          {"pairing", {{"key_type", "ec"}}}};
}

// Every regular file below `root` (hidden ones included) as relative path → SHA-256.
inline std::map<std::string, std::string> digest_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_regular_file() && !it->is_symlink())
      tree[fs::relative(it->path(), root).string()] = *organizer::sha256_file_hex(it->path());
  return tree;
}

inline std::multiset<std::string> digests_under(const fs::path& root) {
  std::multiset<std::string> out;
  for (const auto& [name, digest] : digest_tree(root)) out.insert(digest);
  return out;
}

}  // namespace pixmoor::backup::testing
