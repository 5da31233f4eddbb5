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

#include "shell/request.hpp"
#include "shell/updater/updater.hpp"

namespace pixmoor::updater {

// Keeps the program's long jobs from starting while the program file is replaced;
// the returned token holds them off until it is dropped. Refuses with a text while
// one runs.
using JobLock = std::function<std::expected<std::shared_ptr<void>, std::string>()>;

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
    Release release;
    std::filesystem::path package;  // empty until downloaded and verified
  };
  // Shared with the jobs in flight, which may finish after the service is gone.
  struct Handles {
    std::mutex mutex;
    std::uint64_t next_rid = 1;
    std::map<std::uint64_t, std::shared_ptr<Held>> held;
  };
  std::shared_ptr<Held> held(std::uint64_t rid);

  std::shared_ptr<const Updater> updater_;
  JobLock lock_;
  std::shared_ptr<Handles> handles_ = std::make_shared<Handles>();
};

}  // namespace pixmoor::updater
