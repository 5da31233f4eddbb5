#include "driver/status.hpp"

#include <cstdlib>
#include <mutex>

#include "driver/child_io.hpp"
#include "iphone/devices.hpp"
#include "platform/host.hpp"
#include "platform/path_search.hpp"
#include "platform/text.hpp"

namespace pixmoor::driver {
namespace {

using std::filesystem::path;

constexpr std::size_t kMaxQueryOutput = 64 * 1024;

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

runtime::Task<std::optional<std::string>> run_package_query(DriverTiming timing) {
  auto child = platform::start_process("powershell", package_query_args(),
                                       {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) co_return std::nullopt;
  auto run = [](platform::Child& child, Millis limit) -> runtime::Task<std::optional<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    std::string out;
    // Named: GCC 12 destroys a temporary closure in a co_await expression twice.
    // A family name is short; a flood is drained but not kept.
    std::function<void(std::string_view)> keep = [&](std::string_view bytes) {
      out.append(bytes.substr(0, kMaxQueryOutput - std::min(out.size(), kMaxQueryOutput)));
    };
    std::function<void(std::string_view)> drop = [](std::string_view) {};
    co_await (read_to_end(std::move(child.stdout_pipe()), std::move(keep)) &&
              read_to_end(std::move(child.stderr_pipe()), std::move(drop)));
    auto status = co_await platform::async_wait_exit(child, limit);
    if (!status || !*status) co_return std::nullopt;
    co_return accepted_package_family(out);
  };
  auto answer =
      co_await runtime::with_timeout(timing.package_query, run(*child, timing.package_query));
  if (answer) co_return *answer;
  // Late: ended with its helpers, and reaped when the Child goes.
  (void)child->terminate_group();
  co_return std::nullopt;
}

// One query at a time. A caller may take the answer of a query that started after the
// caller did, never of one already running when it came: that query may have looked
// before what the caller wants to see (an install just ended) had happened.
struct SharedQuery {
  runtime::AsyncMutex running;
  std::mutex mutex;
  std::uint64_t started = 0;
  std::optional<std::string> last;
};

SharedQuery& shared_query() {
  static SharedQuery query;
  return query;
}

}  // namespace

nlohmann::ordered_json to_json(const DriverSetupStatus& status) {
  nlohmann::ordered_json json;
  json["platform"] = status.platform;
  json["driverRunning"] = status.driverRunning;
  json["appleDevicesInstalled"] = status.appleDevicesInstalled;
  json["packageFamilyName"] =
      status.packageFamilyName ? nlohmann::ordered_json(*status.packageFamilyName) : nullptr;
  json["wingetAvailable"] = status.wingetAvailable;
  return json;
}

std::vector<std::string> package_query_args() {
  return {"-NoProfile", "-NonInteractive", "-Command",
          "(Get-AppxPackage -Name 'AppleInc.AppleDevices' -ErrorAction SilentlyContinue | "
          "Select-Object -First 1 -ExpandProperty PackageFamilyName)"};
}

std::optional<std::string> accepted_package_family(std::string_view output) {
  const std::string decoded = platform::to_utf8_lossy(output);
  const std::string_view name = platform::trim_unicode_whitespace(decoded);
  constexpr std::string_view prefix = "AppleInc.AppleDevices_";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 13) return std::nullopt;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  return std::string(name);
}

runtime::Task<std::optional<std::string>> query_apple_devices_package(const DriverTiming& timing) {
  SharedQuery& query = shared_query();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(query.mutex);
    seen = query.started;
  }
  auto turn = co_await query.running.lock();
  {
    // Holding the turn, every query started so far has finished.
    std::lock_guard lock(query.mutex);
    if (query.started != seen) co_return query.last;
    ++query.started;
    // Until this query answers, an older answer is not one a later caller may take.
    query.last.reset();
  }
  std::optional<std::string> answer = co_await run_package_query(timing);
  std::lock_guard lock(query.mutex);
  query.last = answer;
  co_return answer;
}

WingetSearch winget_search_from_environment() {
  return {utf8_env("LOCALAPPDATA"), utf8_env("PATH"), platform::is_existing_file};
}

std::optional<path> find_winget(const WingetSearch& search) {
  if (search.local_app_data) {
    path candidate = path(*search.local_app_data) / "Microsoft" / "WindowsApps" / "winget.exe";
    if (search.is_file(candidate)) return candidate;
  }
  if (!search.path_list) return std::nullopt;
  return platform::search_path_list(*search.path_list, "winget.exe", search.is_file);
}

runtime::Task<DriverSetupStatus> collect_driver_setup_status(const DriverTiming& timing) {
  DriverSetupStatus status;
  status.platform = std::string(platform::kHostPlatform);
  status.driverRunning = (co_await iphone::list_available_devices()).driverReachable;
  status.packageFamilyName = co_await query_apple_devices_package(timing);
  status.appleDevicesInstalled = status.packageFamilyName.has_value() || status.driverRunning;
  status.wingetAvailable = find_winget().has_value();
  co_return status;
}

}  // namespace pixmoor::driver
