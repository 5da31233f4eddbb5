// The phone stage's costs against the simulated phone serving generated originals:
//   pull     the whole stage over a library of COUNT files of SIZE bytes (database,
//            candidate check, 1 MiB reads, SHA-256, part files, flush, names, dates),
//            as a ratio of times to the discarding reader: the same files read through
//            the same multiplexer, lockdown and AFC path, one request ahead as the pull
//            reads, every byte thrown away. The reader runs before and after the pull,
//            and the pull is set against the mean of the two, so that a machine whose
//            load drifts during the run tilts neither side;
//   check    the candidate check of ASSETS originals already in the staging folder
//            (file-information round trips per second);
//   memory   peak memory of the pulls, each in a process of its own.
//
//   backup_bench [ROUNDS]                    everything, each pull ROUNDS times (3):
//                                            1,500 × 1 MB, 64 × 32 MiB, 100,000 assets
//   backup_bench pull COUNT SIZE | check ASSETS   one measurement, printed as JSON

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <phonewire/afc.hpp>
#include <string>
#include <vector>

#include "backup/phone_pull.hpp"
#include "iphone/pull.hpp"
#include "measure.hpp"
#include "sim_phone.hpp"

namespace fs = std::filesystem;
using namespace pixmoor;
using nlohmann::json;
using Seconds = std::chrono::duration<double>;

namespace {

struct Served {
  fs::path work = phonewire::testing::make_temp_folder("backup-bench");
  json synthetic;
  std::unique_ptr<phonewire::testing::SimPhone> sim;

  Served(std::uint64_t total_bytes, std::uint64_t count) {
    const fs::path files = work / "phone";
    const std::string command =
        fmt::format("python3 {}/tools/simphone/library.py '{}' --count {} --synthetic-bytes {}",
                    PIXMOOR_SOURCE_DIR, files.string(), count, total_bytes);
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

// Every generated file read in 1 MiB pieces, one request kept ahead, and dropped: what
// the link delivers with no local work at all.
runtime::Task<std::uint64_t> read_discarding(const json& synthetic) {
  auto connection = co_await iphone::connect_pull_device(std::nullopt, {}, false);
  if (!connection) throw std::runtime_error(connection.error());
  std::uint64_t total = 0;
  for (const auto& [path, entry] : synthetic.items()) {
    auto handle = co_await iphone::afc_open_timed(connection->afc, path);
    if (!handle) throw std::runtime_error("open failed");
    if (!co_await phonewire::afc_send_file_read(*handle, iphone::kPullPiece))
      throw std::runtime_error("read failed");
    for (;;) {
      auto piece = co_await phonewire::afc_read_frame(handle->session().connection);
      if (!piece) throw std::runtime_error("read failed");
      total += piece->payload.size();
      if (piece->payload.size() < iphone::kPullPiece) break;
      if (!co_await phonewire::afc_send_file_read(*handle, iphone::kPullPiece))
        throw std::runtime_error("read failed");
    }
    (void)co_await iphone::afc_close_timed(std::move(*handle));
  }
  co_return total;
}

double seconds_of_discarding(const json& synthetic, std::uint64_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  bytes = runtime::block_on(read_discarding(synthetic));
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

backup::LocalPullResult pull_all(const fs::path& staging) {
  fs::create_directories(staging);
  backup::PullInput input{std::nullopt, staging, staging.parent_path() / "cache",
                          progress::kBackupPhoneAlone.band, false};
  auto result = runtime::block_on(backup::pull_iphone_originals(input, nullptr));
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

json measure_pull(std::uint64_t count, std::uint64_t size) {
  Served served(count * size, count);
  std::uint64_t bytes = 0;
  const double before = seconds_of_discarding(served.synthetic, bytes);

  const auto start = std::chrono::steady_clock::now();
  const backup::LocalPullResult result = pull_all(served.work / "staging");
  const double pull_seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  if (result.saved != served.synthetic.size() || result.errors != 0)
    throw std::runtime_error("the pull did not save every file");

  const double after = seconds_of_discarding(served.synthetic, bytes);
  const double reader_seconds = (before + after) / 2;
  return {{"files", result.saved},
          {"bytes", bytes},
          {"readerSeconds", reader_seconds},
          {"readerSpread", std::abs(before - after)},
          {"pullSeconds", pull_seconds},
          {"ratio", pull_seconds / reader_seconds},
          {"peakRssKiB", bench::peak_rss_kib()}};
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
          {"peakRssKiB", bench::peak_rss_kib()}};
}

json run_child(const std::string& self, const std::string& arguments) {
  const std::string command = fmt::format("'{}' {}", self, arguments);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  return json::parse(out.substr(out.rfind('{')));
}

// Each round in a process of its own; the ratios with their median and spread.
void report_pull(const std::string& self, std::uint64_t count, std::uint64_t size, int rounds,
                 std::string_view label) {
  std::vector<double> ratios;
  long peak = 0;
  for (int round = 0; round < rounds; ++round) {
    const json one = run_child(self, fmt::format("pull {} {}", count, size));
    ratios.push_back(one["ratio"].get<double>());
    peak = std::max(peak, one["peakRssKiB"].get<long>());
    fmt::print(
        "  {}: pull {:.2f} s, discarding reader {:.2f} s (before and after {:.2f} s apart): "
        "{:.2f} ×\n",
        label, one["pullSeconds"].get<double>(), one["readerSeconds"].get<double>(),
        one["readerSpread"].get<double>(), ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  fmt::print(
      "pull of {}: median {:.2f} × the discarding reader (from {:.2f} to {:.2f} over {} "
      "rounds), peak memory {} KiB\n",
      label, ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size(), peak);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "pull" && argc == 4) {
    std::puts(measure_pull(std::stoull(argv[2]), std::stoull(argv[3])).dump().c_str());
    return 0;
  }
  if (what == "check" && argc == 3) {
    std::puts(measure_check(std::stoi(argv[2])).dump().c_str());
    return 0;
  }
  const int rounds = argc == 2 ? std::max(1, std::stoi(argv[1])) : 3;
  report_pull(argv[0], 1500, 1'000'000, rounds, "1,500 × 1 MB (goal <= 1.3 ×)");
  report_pull(argv[0], 64, 32 << 20, rounds, "64 × 32 MiB");
  const json check = run_child(argv[0], "check 100000");
  fmt::print("candidate check of {} assets: {:.1f} s, {:.0f} file-information round trips/s\n",
             check["assets"].get<int>(), check["seconds"].get<double>(),
             check["fileInfoPerSecond"].get<double>());
  return 0;
}
