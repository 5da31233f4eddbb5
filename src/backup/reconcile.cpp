#include "backup/reconcile.hpp"

#include <algorithm>
#include <unordered_map>

#include "backup/files.hpp"
#include "organizer/file_io.hpp"
#include "platform/text.hpp"

namespace pixmoor::backup {
namespace {

namespace fs = std::filesystem;
using platform::ascii_lower;

// Each file once, found by its name and by the name it was numbered from: one file
// stands for one asset whichever name finds it.
struct NameIndex {
  struct File {
    std::uint64_t size = 0;
    bool used = false;
  };
  std::vector<File> files;
  std::unordered_map<std::string, std::vector<std::size_t>> byName;

  void add(std::string_view name, std::uint64_t size) {
    const std::size_t id = files.size();
    files.push_back({size});
    byName[ascii_lower(name)].push_back(id);
    if (auto phone_name = unnumbered_name(name)) byName[ascii_lower(*phone_name)].push_back(id);
  }
};

NameIndex index_folders(std::span<const fs::path> folders) {
  std::vector<fs::path> normal;
  for (const fs::path& folder : folders) normal.push_back(folder.lexically_normal());
  // A folder inside another of them (the default staging folder may hold the archive
  // roots, or a chosen staging folder lie in one) is left to the walk of the outer one:
  // walked twice, its files would be indexed twice and one file would stand for two
  // assets. Of two equal folders the first is walked.
  const auto inside_another = [&](std::size_t i) {
    for (std::size_t j = 0; j < normal.size(); ++j)
      if (j != i && organizer::detail::is_under(normal[i], normal[j]) &&
          (j < i || !organizer::detail::is_under(normal[j], normal[i])))
        return true;
    return false;
  };
  NameIndex index;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::error_code error;
    if (inside_another(i) || !fs::exists(fs::status(folders[i], error))) continue;
    walk_named_files(folders[i], [&](std::string_view name, std::uint64_t size) {
      const std::string key = ascii_lower(name);
      if (key.ends_with(".tmp") || key.ends_with(".part")) return;
      index.add(name, size);
    });
  }
  return index;
}

// Uses up the first unused file of that name that stands for the asset.
bool take_match(NameIndex& index, const std::string& name, std::uint64_t wanted) {
  auto it = index.byName.find(ascii_lower(name));
  if (it == index.byName.end()) return false;
  for (const std::size_t id : it->second) {
    NameIndex::File& file = index.files[id];
    if (!file.used && (wanted != 0 ? file.size == wanted : file.size != 0)) {
      file.used = true;
      return true;
    }
  }
  return false;
}

}  // namespace

nlohmann::ordered_json to_json(const ReconcileReport& report) {
  nlohmann::ordered_json out;
  out["totalActive"] = report.totalActive;
  out["matchedCount"] = report.matchedCount;
  out["missingCount"] = report.missingCount;
  out["missingFilenames"] = report.missingFilenames;
  return out;
}

ReconcileReport reconcile_backup(std::span<const iphone::PhotosAsset> assets,
                                 std::span<const fs::path> folders) {
  NameIndex index = index_folders(folders);
  ReconcileReport report;
  for (const iphone::PhotosAsset& asset : assets) {
    const auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(asset.sizeBytes, 0));
    const bool present =
        take_match(index, staged_file_name(asset.filename), wanted) ||
        (asset.originalFilename && take_match(index, *asset.originalFilename, wanted));
    if (!present) report.missingFilenames.push_back(asset.filename);
  }
  report.totalActive = assets.size();
  report.missingCount = report.missingFilenames.size();
  report.matchedCount = report.totalActive - report.missingCount;
  return report;
}

}  // namespace pixmoor::backup
