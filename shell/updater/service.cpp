/*
 * Runs update checks, downloads and installs as background jobs and keeps each found release under
 * a numbered handle. check creates the handle, the other calls find it by number, and release
 * drops it. One mutex guards the handle map and another each handle's package path and flags; both
 * are held briefly, never during network or file work. A package path is moved out of its handle
 * under the lock before the file is installed or deleted, so one caller owns it at a time. Jobs
 * capture shared pointers, not the service itself.
 */
#include "shell/updater/service.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::updater {
namespace {

namespace fs = std::filesystem;

shell::Answer not_held(std::uint64_t rid) {
  return std::unexpected(fmt::format("no update is held under {}", rid));
}

void remove_package(const fs::path& package) {
  if (!package.empty()) (void)platform::remove_file(package);
}

// At start no handle holds a package: whatever a download left is from an earlier run.
void remove_leftover_packages(const fs::path& folder) {
  // Paths are collected first and deleted afterwards, so the folder does not change while it is
  // being iterated.
  std::vector<fs::path> left;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->path().extension().native() == kPackageExtension) left.push_back(it->path());
  for (const fs::path& package : left) remove_package(package);
}

// Network and file work never runs on the UI thread.
void run(shell::Reply reply, std::function<shell::Answer()> job) {
  // The coroutine takes its values as parameters, which are moved into its frame. Captures would
  // live in the temporary lambda, which is gone once the call returns, while the job is still
  // waiting.
  runtime::spawn_detached(
      [](shell::Reply reply, std::function<shell::Answer()> job) -> runtime::Task<void> {
        auto answer = co_await runtime::spawn_blocking(std::move(job));
        reply.answer(answer ? std::move(*answer) : std::unexpected(answer.error().message));
      }(std::move(reply), std::move(job)));
}

}  // namespace

UpdateService::UpdateService(UpdaterSettings settings, JobLock lock) : lock_(std::move(lock)) {
  // This must come before the next line, which moves `settings` away.
  remove_leftover_packages(settings.download_dir);
  updater_ = std::make_shared<const Updater>(std::move(settings));
}

// The returned pointer keeps the entry alive after the map's lock is dropped, even if release
// erases it meanwhile.
std::shared_ptr<UpdateService::Held> UpdateService::held(std::uint64_t rid) {
  std::lock_guard lock(handles_->mutex);
  const auto it = handles_->held.find(rid);
  return it == handles_->held.end() ? nullptr : it->second;
}

// The reply is taken by reference and used only on refusal; on success the caller still owns it
// and passes it to the job.
std::shared_ptr<UpdateService::Held> UpdateService::start_download(std::uint64_t rid,
                                                                   shell::Reply& reply) {
  auto update = held(rid);
  if (!update) {
    reply.answer(not_held(rid));
    return nullptr;
  }
  // Testing and setting the flag under one lock lets only one of two simultaneous calls through.
  std::lock_guard lock(update->mutex);
  if (update->downloading) {
    reply.err(std::string(kDownloadRunning));
    return nullptr;
  }
  update->downloading = true;
  return update;
}

bool UpdateService::release(std::uint64_t rid) {
  // Declared outside the block so that the entry survives its removal from the map and can be
  // locked after the map's mutex is free.
  std::shared_ptr<Held> gone;
  {
    std::lock_guard lock(handles_->mutex);
    const auto it = handles_->held.find(rid);
    if (it == handles_->held.end()) return false;
    gone = std::move(it->second);
    handles_->held.erase(it);
  }
  fs::path package;
  {
    // A download still running removes its own file when it ends.
    std::lock_guard lock(gone->mutex);
    gone->released = true;
    package = std::exchange(gone->package, {});
  }
  remove_package(package);
  return true;
}

void UpdateService::check(shell::Reply reply) {
  // Copies of the shared pointers are captured instead of `this`, since the job may outlive the
  // service.
  run(std::move(reply), [handles = handles_, updater = updater_]() -> shell::Answer {
    auto found = updater->check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return nlohmann::ordered_json(nullptr);
    const Release& release = **found;
    std::uint64_t rid;
    {
      std::lock_guard lock(handles->mutex);
      // Numbers rise from 1 and are not reused, so a released handle's number cannot come to mean
      // another release. Two checks that find the same version get separate handles.
      rid = handles->next_rid++;
      handles->held[rid] = std::make_shared<Held>(release);
    }
    nlohmann::ordered_json answer;
    answer["rid"] = rid;
    answer["currentVersion"] = updater->current().text();
    answer["version"] = release.version.text();
    answer["date"] = release.pub_date.empty() ? nlohmann::ordered_json(nullptr)
                                              : nlohmann::ordered_json(release.pub_date);
    answer["body"] = release.notes.empty() ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(release.notes);
    return answer;
  });
}

void UpdateService::download(std::uint64_t rid, shell::Reply reply) {
  auto update = start_download(rid, reply);
  if (!update) return;
  run(std::move(reply), [update, updater = updater_]() -> shell::Answer {
    // The transfer runs without the lock, so release can set its flag meanwhile; the block below
    // looks at that flag once the transfer ends.
    auto package = updater->download(update->release);
    fs::path replaced;
    {
      std::lock_guard lock(update->mutex);
      update->downloading = false;
      if (package && update->released) {
        replaced = *package;
        package = std::unexpected(std::string(kClosedWhileDownloading));
      } else if (package) {
        // The earlier package, if any, comes out to be deleted below. On a first download it is an
        // empty path, which remove_package ignores.
        replaced = std::exchange(update->package, *package);
      }
    }
    remove_package(replaced);
    if (!package) return std::unexpected(package.error());
    return nlohmann::ordered_json(nullptr);
  });
}

void UpdateService::install(std::uint64_t rid, shell::Reply reply) {
  auto update = held(rid);
  if (!update) return reply.answer(not_held(rid));
  fs::path package;
  {
    // Taken out, so that a second install or a release cannot remove it under this one.
    std::lock_guard lock(update->mutex);
    package = std::exchange(update->package, {});
  }
  if (package.empty()) return reply.err("the update has not been downloaded yet");
  run(std::move(reply), [update, package, updater = updater_, lock = lock_]() -> shell::Answer {
    // The token lives until the job returns, so it also covers putting the package back or
    // deleting it after a failed install.
    auto token = lock();
    std::expected<void, std::string> installed =
        token ? updater->install(package) : std::unexpected(token.error());
    if (installed) return nlohmann::ordered_json(nullptr);
    // Kept for another try, unless the handle went or holds a newer download meanwhile.
    fs::path unwanted = package;
    {
      std::lock_guard held_lock(update->mutex);
      // If a newer download has filled the slot, that one stays and this package remains in
      // `unwanted` for deletion; otherwise the exchange empties `unwanted` and nothing is deleted.
      if (!update->released && update->package.empty())
        update->package = std::exchange(unwanted, {});
    }
    remove_package(unwanted);
    return std::unexpected(installed.error());
  });
}

void UpdateService::download_and_install(std::uint64_t rid, shell::Reply reply) {
  auto update = start_download(rid, reply);
  if (!update) return;
  run(std::move(reply), [update, updater = updater_, lock = lock_]() -> shell::Answer {
    // Refused before anything is fetched, and held until the file is in place.
    auto token = lock();
    // A refused lock takes the same path as a failed download, so the flag set by start_download
    // is cleared in both cases.
    std::expected<fs::path, std::string> package =
        token ? updater->download(update->release) : std::unexpected(token.error());
    {
      std::lock_guard held_lock(update->mutex);
      update->downloading = false;
    }
    if (!package) return std::unexpected(package.error());
    // No handle holds this package: it is installed now or goes.
    if (auto installed = updater->install(*package); !installed) {
      remove_package(*package);
      return std::unexpected(installed.error());
    }
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace pixmoor::updater
