#pragma once
// The self-update facility behind the page's check and install calls: a found
// release is kept under a handle until the page installs or releases it. The slow
// parts run off the UI thread and answer through the request's reply.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/request.hpp"
#include "shell/updater/updater.hpp"

namespace pixmoor::updater {

// Keeps the program's long jobs from starting while the program file is replaced;
// the returned token holds them off until it is dropped. Refuses with a text while
// one runs.
using JobLock = std::function<std::expected<std::shared_ptr<void>, std::string>()>;

inline constexpr std::string_view kDownloadRunning =
    "this update is already being downloaded; wait until that download ends";
inline constexpr std::string_view kClosedWhileDownloading =
    "the update was closed while it was being downloaded";

// Every package a handle holds lives in the download folder and goes with its handle:
// replaced by the next download, removed when installed or released; at start, when no
// handle holds any, the folder is emptied of what earlier runs left.
class UpdateService {
 public:
  UpdateService(UpdaterSettings settings, JobLock lock);

  // Answers null, or {"rid","currentVersion","version","date","body"}.
  void check(shell::Reply reply);
  void download(std::uint64_t rid, shell::Reply reply);
  void install(std::uint64_t rid, shell::Reply reply);
  void download_and_install(std::uint64_t rid, shell::Reply reply);
  // False when no release is held under `rid`.
  bool release(std::uint64_t rid);

 private:
  struct Held {
    const Release release;
    std::mutex mutex;               // guards the rest
    std::filesystem::path package;  // empty until downloaded and verified
    bool downloading = false;       // one download at a time
    bool released = false;          // the page has closed the handle
  };
  // Shared with the jobs in flight, which may finish after the service is gone.
  struct Handles {
    std::mutex mutex;
    std::uint64_t next_rid = 1;
    std::map<std::uint64_t, std::shared_ptr<Held>> held;
  };
  std::shared_ptr<Held> held(std::uint64_t rid);
  // The handle's release, marked as downloading; none (and the reply answered) when
  // there is no such handle or a download of it runs.
  std::shared_ptr<Held> start_download(std::uint64_t rid, shell::Reply& reply);

  std::shared_ptr<const Updater> updater_;
  JobLock lock_;
  std::shared_ptr<Handles> handles_ = std::make_shared<Handles>();
};

}  // namespace pixmoor::updater
