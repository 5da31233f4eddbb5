// The phone code's two costs that users wait for:
//   reading a 100,000-asset photo library copy (wall time and peak memory), against the
//   raw scans of the same tables in SQLite;
//   one whole health probe against the simulated phone (its lock is held that long);
//   pulling a 269 MB file off the simulated phone, against its AFC server feeding a
//   reader that only discards (and, for reference, the rate of writing as many bytes
//   into the same folder alone, which bounds the pull from the disk's side).
//
//   iphone_bench [ASSETS]   (default 100000)

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "iphone/photos_library.hpp"
#include "iphone/probe.hpp"
#include "iphone/pull.hpp"
#include "measure.hpp"
#include "sim_phone.hpp"

namespace fs = std::filesystem;
using namespace pixmoor;
using Seconds = std::chrono::duration<double>;

namespace {

double raw_scans(const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (const char* sql :
       {"SELECT Z_28ALBUMS, Z_3ASSETS FROM Z_28ASSETS",
        "SELECT r.ZASSET, r.ZLOCALAVAILABILITY, r.ZDATALENGTH FROM ZINTERNALRESOURCE r JOIN "
        "ZASSET a ON r.ZASSET = a.Z_PK WHERE a.ZTRASHEDSTATE = 0 AND r.ZVERSION = 0 AND "
        "r.ZDATASTORESUBTYPE = 1",
        "SELECT a.Z_PK, a.ZDIRECTORY, a.ZFILENAME, a.ZKIND, a.ZDATECREATED, "
        "attr.ZORIGINALFILENAME, "
        "a.ZLATITUDE, a.ZLONGITUDE FROM ZASSET a LEFT JOIN ZADDITIONALASSETATTRIBUTES attr ON "
        "attr.ZASSET = a.Z_PK WHERE a.ZTRASHEDSTATE = 0 ORDER BY a.ZDATECREATED DESC"}) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
  }
  const Seconds took = std::chrono::steady_clock::now() - start;
  sqlite3_close(db);
  return took.count();
}

// MB/s of reading `remote` whole in 1 MiB requests, keeping nothing.
double discarding_rate(std::string remote, std::uint64_t bytes) {
  return runtime::block_on([&]() -> runtime::Task<double> {
    auto connection = co_await iphone::connect_pull_device(
        std::nullopt, iphone::ConnectionPreference::automatic, false);
    if (!connection) co_return 0.0;
    const auto start = std::chrono::steady_clock::now();
    auto handle = co_await phonewire::afc_open_file(connection->afc, remote);
    if (!handle) co_return 0.0;
    for (;;) {
      auto piece = co_await phonewire::afc_file_read(*handle, iphone::kPullPiece);
      if (!piece || piece->size() < iphone::kPullPiece) break;
    }
    co_await phonewire::afc_file_close(std::move(*handle));
    co_return double(bytes) / 1e6 / Seconds(std::chrono::steady_clock::now() - start).count();
  }());
}

double pull_rate(std::string remote, const fs::path& local, std::uint64_t bytes) {
  return runtime::block_on([&]() -> runtime::Task<double> {
    auto connection = co_await iphone::connect_pull_device(
        std::nullopt, iphone::ConnectionPreference::automatic, false);
    if (!connection) co_return 0.0;
    const auto start = std::chrono::steady_clock::now();
    auto pulled = co_await iphone::pull_device_file(connection->afc, remote, local);
    if (!pulled || pulled->bytes != bytes) {
      fmt::print(stderr, "pull failed: {}\n", pulled ? "short" : pulled.error());
      co_return 0.0;
    }
    co_return double(bytes) / 1e6 / Seconds(std::chrono::steady_clock::now() - start).count();
  }());
}

// MB/s of writing `bytes` into a new file in `local` in 1 MiB pieces, nothing else:
// what the local disk takes, which bounds any pull into it.
double local_write_rate(const fs::path& local, std::uint64_t bytes) {
  const std::vector<char> piece(iphone::kPullPiece, 'w');
  const auto start = std::chrono::steady_clock::now();
  {
    std::FILE* out = std::fopen(local.c_str(), "wb");
    if (!out) return 0.0;
    std::setvbuf(out, nullptr, _IONBF, 0);
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t length = std::min<std::uint64_t>(left, piece.size());
      if (std::fwrite(piece.data(), 1, length, out) != length) break;
      left -= length;
    }
    std::fclose(out);
  }
  return double(bytes) / 1e6 / Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int assets = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path work = phonewire::testing::make_temp_folder("iphone-bench");
  const fs::path big = work / "Photos.sqlite";
  const std::string build =
      fmt::format("python3 {}/tests/fixtures/photos_db/build_photos_db.py --big {} {}",
                  PIXMOOR_SOURCE_DIR, big.string(), assets);
  if (std::system(build.c_str()) != 0) return 1;

  const long rss_before = bench::peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto library = iphone::read_photos_library(big);
  const Seconds read_time = std::chrono::steady_clock::now() - start;
  if (!library) {
    fmt::print(stderr, "read failed: {}\n", library.error());
    return 1;
  }
  fmt::print("reader: {} assets, {} albums in {:.3f} s (raw scans {:.3f} s), peak memory +{} MiB\n",
             library->counts.activeTotal, library->counts.albums.size(), read_time.count(),
             raw_scans(big), (bench::peak_rss_kib() - rss_before) / 1024);

  // The probe: one USB phone serving a small library copy.
  const fs::path files = work / "phone";
  fs::create_directories(files / "PhotoData");
  fs::copy_file(fs::path(PIXMOOR_SOURCE_DIR) / "tests/fixtures/photos_db/main.sqlite",
                files / "PhotoData/Photos.sqlite");
  phonewire::testing::SimPhone sim(
      nlohmann::json{{"phones",
                      {{{"udid", "BENCH-PHONE"},
                        {"attachments", {{{"device_id", 1}, {"kind", "USB"}}}},
                        {"afc_root", files.string()}}}}});
  ::setenv("PIXMOOR_MUX_ADDRESS", sim.address_text().c_str(), 1);
  constexpr int kProbes = 5;
  Seconds total{};
  for (int i = 0; i < kProbes; ++i) {
    const auto probe_start = std::chrono::steady_clock::now();
    const auto health = runtime::block_on(iphone::probe_phone_health(work / "cache"));
    total += std::chrono::steady_clock::now() - probe_start;
    if (!health.connected) {
      fmt::print(stderr, "probe not connected: {}\n", health.errorMessage.value_or(""));
      return 1;
    }
  }
  fmt::print("probe: {:.3f} s per probe against the simulated phone ({} probes)\n",
             total.count() / kProbes, kProbes);

  constexpr std::uint64_t kPullBytes = 269'000'000;
  {
    std::ofstream big_file(files / "PhotoData/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20, 'p');
    for (std::uint64_t left = kPullBytes; left > 0;
         left -= std::min<std::uint64_t>(left, block.size()))
      big_file.write(block.data(), std::streamsize(std::min<std::uint64_t>(left, block.size())));
  }
  const double server = discarding_rate("/PhotoData/big.bin", kPullBytes);
  const double pulled = pull_rate("/PhotoData/big.bin", work / "pulled.bin", kPullBytes);
  fmt::print(
      "pull of {} MB: {:.0f} MB/s; the AFC server to a discarding reader {:.0f} MB/s; "
      "ratio {:.2f}\n",
      kPullBytes / 1'000'000, pulled, server, pulled / server);
  // After the pull, so that the pull gets no pages this write freed.
  fmt::print("the same bytes written alone into a new local file: {:.0f} MB/s\n",
             local_write_rate(work / "written.bin", kPullBytes));
  fs::remove_all(work);
  return 0;
}
