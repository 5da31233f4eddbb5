#include "shell/updater/service.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace pixmoor::updater {
namespace {

shell::Answer not_held(std::uint64_t rid) {
  return std::unexpected(fmt::format("no update is held under {}", rid));
}

// Network and file work never runs on the UI thread.
void run(shell::Reply reply, std::function<shell::Answer()> job) {
  runtime::spawn_detached(
      [](shell::Reply reply, std::function<shell::Answer()> job) -> runtime::Task<void> {
        auto answer = co_await runtime::spawn_blocking(std::move(job));
        reply.answer(answer ? std::move(*answer) : std::unexpected(answer.error().message));
      }(std::move(reply), std::move(job)));
}

}  // namespace

UpdateService::UpdateService(UpdaterSettings settings, JobLock lock)
    : updater_(std::make_shared<const Updater>(std::move(settings))), lock_(std::move(lock)) {}

std::shared_ptr<UpdateService::Held> UpdateService::held(std::uint64_t rid) {
  std::lock_guard lock(handles_->mutex);
  const auto it = handles_->held.find(rid);
  return it == handles_->held.end() ? nullptr : it->second;
}

bool UpdateService::release(std::uint64_t rid) {
  std::shared_ptr<Held> gone;
  {
    std::lock_guard lock(handles_->mutex);
    const auto it = handles_->held.find(rid);
    if (it == handles_->held.end()) return false;
    gone = std::move(it->second);
    handles_->held.erase(it);
  }
  std::error_code ignored;
  if (!gone->package.empty()) std::filesystem::remove(gone->package, ignored);
  return true;
}

void UpdateService::check(shell::Reply reply) {
  run(std::move(reply), [handles = handles_, updater = updater_]() -> shell::Answer {
    auto found = updater->check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return nlohmann::ordered_json(nullptr);
    const Release& release = **found;
    std::uint64_t rid;
    {
      std::lock_guard lock(handles->mutex);
      rid = handles->next_rid++;
      handles->held[rid] = std::make_shared<Held>(Held{release, {}});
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
  auto update = held(rid);
  if (!update) return reply.answer(not_held(rid));
  run(std::move(reply), [update, updater = updater_]() -> shell::Answer {
    auto package = updater->download(update->release);
    if (!package) return std::unexpected(package.error());
    update->package = *package;
    return nlohmann::ordered_json(nullptr);
  });
}

void UpdateService::install(std::uint64_t rid, shell::Reply reply) {
  auto update = held(rid);
  if (!update) return reply.answer(not_held(rid));
  if (update->package.empty()) return reply.err("the update has not been downloaded yet");
  run(std::move(reply), [update, updater = updater_, lock = lock_]() -> shell::Answer {
    auto token = lock();
    if (!token) return std::unexpected(token.error());
    if (auto installed = updater->install(update->package); !installed)
      return std::unexpected(installed.error());
    update->package.clear();
    return nlohmann::ordered_json(nullptr);
  });
}

void UpdateService::download_and_install(std::uint64_t rid, shell::Reply reply) {
  auto update = held(rid);
  if (!update) return reply.answer(not_held(rid));
  run(std::move(reply), [update, updater = updater_, lock = lock_]() -> shell::Answer {
    // Refused before anything is fetched, and held until the file is in place.
    auto token = lock();
    if (!token) return std::unexpected(token.error());
    auto package = updater->download(update->release);
    if (!package) return std::unexpected(package.error());
    if (auto installed = updater->install(*package); !installed)
      return std::unexpected(installed.error());
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace pixmoor::updater
