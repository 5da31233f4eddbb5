// The phone stage's costs against the simulated phone serving generated originals:
//   pull     a library of BYTES through the whole stage (1 MiB reads, SHA-256, part file,
//            flush, rename), as a ratio to the simulator's raw send rate: the same files
//            read over the same kind of connection and thrown away;
//   check    the candidate check of ASSETS originals already in the staging folder
//            (file-information round trips per second);
//   memory   peak memory of a small and a large pull, each in a process of its own.
//
//   backup_bench                         everything, 2 GiB and 100,000 assets
//   backup_bench pull BYTES | check ASSETS   one measurement, printed as JSON

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/phone_pull.hpp"
#include "iphone/pull.hpp"
#include "sim_phone.hpp"

namespace fs = std::filesystem;
using namespace pixmoor;
using nlohmann::json;
using Seconds = std::chrono::duration<double>;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Served {
  fs::path work = phonewire::testing::make_temp_folder("backup-bench");
  json synthetic;
  std::unique_ptr<phonewire::testing::SimPhone> sim;

  Served(std::uint64_t bytes, int count) {
    const fs::path files = work / "phone";
    const std::string command =
        fmt::format("python3 {}/tools/simphone/library.py '{}' --count {} --synthetic-bytes {}",
                    PIXMOOR_SOURCE_DIR, files.string(), count, bytes);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("library.py failed");
    std::ifstream in(files.string() + ".synthetic.json");
    synthetic = json::parse(in);
    json phone = {{"udid", "BENCH-PHONE"},
                  {"attachments", {{{"device_id", 1}, {"kind", "USB"}}}},
                  {"afc_root", files.string()},
                  {"pairing", {{"key_type", "ec"}}}};
    sim = std::make_unique<phonewire::testing::SimPhone>(
        json{{"phones", {phone}}, {"synthetic", synthetic}});
    ::setenv("PIXMOOR_MUX_ADDRESS", sim->address_text().c_str(), 1);
  }
};

// Every generated file read in 1 MiB pieces and dropped: what the simulator can send.
runtime::Task<std::uint64_t> read_raw(const json& synthetic) {
  auto connection = co_await iphone::connect_pull_device(std::nullopt, {}, false);
  if (!connection) throw std::runtime_error(connection.error());
  std::uint64_t total = 0;
  for (const auto& [path, entry] : synthetic.items()) {
    auto handle = co_await iphone::afc_open_timed(connection->afc, path);
    if (!handle) throw std::runtime_error("open failed");
    for (;;) {
      auto piece = co_await iphone::afc_read_timed(*handle, iphone::kPullPiece);
      if (!piece) throw std::runtime_error("read failed");
      total += piece->size();
      if (piece->size() < iphone::kPullPiece) break;
    }
    (void)co_await iphone::afc_close_timed(std::move(*handle));
  }
  co_return total;
}

backup::LocalPullResult pull_all(const fs::path& staging) {
  fs::create_directories(staging);
  backup::PullInput input{std::nullopt, staging, staging.parent_path() / "cache",
                          progress::kBackupPhoneAlone.band, false};
  auto result = runtime::block_on(backup::pull_iphone_originals(input, nullptr));
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

json measure_pull(std::uint64_t bytes) {
  Served served(bytes, static_cast<int>(std::max<std::uint64_t>(4, bytes >> 25)));  // 32 MiB each
  auto start = std::chrono::steady_clock::now();
  const std::uint64_t raw_bytes = runtime::block_on(read_raw(served.synthetic));
  const double raw_seconds = Seconds(std::chrono::steady_clock::now() - start).count();

  start = std::chrono::steady_clock::now();
  const backup::LocalPullResult result = pull_all(served.work / "staging");
  const double pull_seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  if (result.saved != served.synthetic.size() || result.errors != 0)
    throw std::runtime_error("the pull did not save every file");
  const double raw_rate = raw_bytes / raw_seconds, pull_rate = raw_bytes / pull_seconds;
  return {{"bytes", raw_bytes},
          {"files", result.saved},
          {"rawMiBps", raw_rate / (1 << 20)},
          {"pullMiBps", pull_rate / (1 << 20)},
          {"ratio", pull_rate / raw_rate},
          {"peakRssKiB", peak_rss_kib()}};
}

json measure_check(int assets) {
  Served served(0, assets);  // size 0 each, so the staging folder can already hold them
  const fs::path staging = served.work / "staging";
  fs::create_directories(staging / "iPhone_Local");
  for (const auto& [path, entry] : served.synthetic.items())
    std::ofstream(staging / "iPhone_Local" / fs::path(path).filename());
  const auto start = std::chrono::steady_clock::now();
  const backup::LocalPullResult result = pull_all(staging);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  if (result.skipped != static_cast<std::uint64_t>(assets))
    throw std::runtime_error("not every asset was found present");
  return {{"assets", assets},
          {"seconds", seconds},
          {"fileInfoPerSecond", assets / seconds},
          {"peakRssKiB", peak_rss_kib()}};
}

json run_child(const std::string& self, const std::string& what, std::uint64_t n) {
  const std::string command = fmt::format("'{}' {} {}", self, what, n);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  return json::parse(out.substr(out.rfind('{')));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    const std::string what = argv[1];
    const std::uint64_t n = std::stoull(argv[2]);
    std::puts(
        (what == "pull" ? measure_pull(n) : measure_check(static_cast<int>(n))).dump().c_str());
    return 0;
  }
  const json small = run_child(argv[0], "pull", 128ull << 20);
  const json large = run_child(argv[0], "pull", 2ull << 30);
  const json check = run_child(argv[0], "check", 100000);
  fmt::print(
      "pull of {} MiB: {:.0f} MiB/s against the simulator's raw {:.0f} MiB/s: ratio {:.2f} "
      "(goal >= 0.8)\n",
      large["bytes"].get<std::uint64_t>() >> 20, large["pullMiBps"].get<double>(),
      large["rawMiBps"].get<double>(), large["ratio"].get<double>());
  fmt::print("candidate check of {} assets: {:.1f} s, {:.0f} file-information round trips/s\n",
             check["assets"].get<int>(), check["seconds"].get<double>(),
             check["fileInfoPerSecond"].get<double>());
  fmt::print("peak memory: {} KiB for {} MiB, {} KiB for {} MiB\n", small["peakRssKiB"].get<long>(),
             small["bytes"].get<std::uint64_t>() >> 20, large["peakRssKiB"].get<long>(),
             large["bytes"].get<std::uint64_t>() >> 20);
  return 0;
}
