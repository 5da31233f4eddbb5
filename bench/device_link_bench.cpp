// The device link against the simulated phone, in one run:
//   a 256 MiB file pulled through the AFC client (open, 1 MiB reads, close), plain and
//   TLS, each as a ratio to the simulated phone's own raw send rate of the same file over
//   the same kind of socket (bench/raw_send.py: same Python, TCP loopback, same TLS
//   settings, no protocol);
//   10,000 file-information exchanges on one session: exchanges per second, p50 and p99.
//
//   device_link_bench [MIB] [EXCHANGES]   (default 256 10000)

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonewire/afc.hpp"
#include "phonewire/mux_address.hpp"
#include "phonewire/provider.hpp"
#include "runtime/runtime.hpp"
#include "sim_phone.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

// Times one file over two routes, through the AFC client and from a bare sender, and prints how
// close the first comes to the second. main writes the files, then for plain and TLS in turn calls
// raw_run and afc_run, which both return seconds for the same byte count. Inside afc_run one
// session carries the pull and then any exchanges, so connecting is in neither figure. Failures
// travel as exceptions: expect turns a failed device result into a throw, and main prints the
// message and returns 1.
constexpr const char* kUdid = "00008110-000B3E4C5D6E7F80";

template <class T>
T expect(phonewire::DeviceResult<T> result, const char* what) {
  if (!result)
    throw std::runtime_error(
        fmt::format("{}: {}", what, phonewire::fmt_device_link_error(result.error())));
  // A void result has no value to move out, so success then simply returns.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The fixed seed gives the same bytes on each run.
void write_random_file(const fs::path& path, std::uint64_t size) {
  std::mt19937_64 random(11);
  // 131,072 words of 8 bytes make a block of 1 MiB.
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    // The last block is cut to what is left: 2,500,000 bytes go out as two blocks of 1,048,576 and
    // one of 402,848.
    const auto count = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
    written += count;
  }
}

// Seconds from the open to the close of `path`, all of whose `size` bytes arrive.
asio::awaitable<double> pull(phonewire::AfcSession& session, std::string path, std::uint64_t size) {
  const auto start = Clock::now();
  auto handle = expect(co_await phonewire::afc_open_file(session, path), "open");
  std::uint64_t received = 0;
  // Counting to the known size ends the loop without a further read just to see the end of the
  // file.
  while (received < size) {
    const auto piece =
        expect(co_await phonewire::afc_file_read(handle, phonewire::afc_read_piece), "read");
    // An empty piece adds nothing to the count, so without this throw a short file would keep the
    // loop asking forever.
    if (piece.empty()) throw std::runtime_error("the file ended early");
    received += piece.size();
  }
  expect(co_await phonewire::afc_file_close(std::move(handle)), "close");
  co_return Seconds(Clock::now() - start).count();
}

struct Exchanges {
  double per_second;
  double p50_us;
  double p99_us;
};

// Each request waits for the reply to the one before, so the times are whole round trips that
// never overlap. The count must be above zero, because the percentiles index into the list;
// afc_run checks that.
asio::awaitable<Exchanges> file_info_exchanges(phonewire::AfcSession& session, int count) {
  std::vector<double> took;
  // Reserved up front so that no reallocation falls inside the timed loop.
  took.reserve(count);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto one = Clock::now();
    expect(co_await phonewire::afc_get_file_info(session, "/DCIM/100APPLE/IMG_0001.HEIC"),
           "file info");
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - one).count());
  }
  const double total = Seconds(Clock::now() - start).count();
  std::sort(took.begin(), took.end());
  // Integer division picks the ranks: 10,000 sorted times give indexes 5,000 and 9,900, and a
  // single one gives 0 for both.
  co_return Exchanges{count / total, took[took.size() / 2], took[took.size() * 99 / 100]};
}

struct Link {
  double pull_seconds;
  std::optional<Exchanges> exchanges;
};

Link afc_run(const fs::path& root, bool tls, std::uint64_t size, int exchanges) {
  nlohmann::json phone = {{"udid", kUdid},
                          {"afc_root", root.string()},
                          {"service_ssl", tls},
                          {"pairing", {{"key_type", "ec"}}}};
  phonewire::testing::SimPhone sim(nlohmann::json{{"phones", nlohmann::json::array({phone})}});
  const phonewire::UsbmuxdProvider provider(sim.address(), 1, kUdid, 1, "Pixmoor");
  // The coroutine reaches its captures through the lambda object, which lives until this full
  // expression ends. block_on returns the finished result before that, so the references to the
  // provider and the arguments stay valid.
  return pixmoor::runtime::block_on([&]() -> asio::awaitable<Link> {
    auto session = expect(co_await phonewire::afc_connect(provider), "connect");
    Link link{co_await pull(session, "/DCIM/100APPLE/IMG_0002.MOV", size), std::nullopt};
    if (exchanges > 0) link.exchanges = co_await file_info_exchanges(session, exchanges);
    co_return link;
  }());
}

// The raw sender's seconds from the connection being ready to the last byte.
double raw_run(const fs::path& file, bool tls, std::uint64_t size) {
  const std::string command = fmt::format("python3 '{}/bench/raw_send.py' '{}'{}",
                                          PIXMOOR_SOURCE_DIR, file.string(), tls ? " --tls" : "");
  FILE* sender = ::popen(command.c_str(), "r");
  if (!sender) throw std::runtime_error("cannot start the raw sender");
  char line[128] = {};
  // The first line printed is the address to connect to, so this read also waits for the sender to
  // get that far.
  if (!std::fgets(line, sizeof line, sender)) throw std::runtime_error("raw sender silent");
  const auto address = phonewire::parse_mux_address(std::string(line, std::strcspn(line, "\n")));
  const auto* tcp = std::get_if<phonewire::MuxAddress::TcpSocket>(&address.where);
  if (!tcp) throw std::runtime_error("raw sender address");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(tcp->endpoint.port());
  ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
    throw std::runtime_error("cannot reach the raw sender");

  // Both stay null on a plain run, and the cleanup below relies on that.
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  if (tls) {
    context = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("raw sender TLS handshake");
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t received = 0;
  // Started after the connection and any TLS handshake, so only the transfer is timed.
  const auto start = Clock::now();
  while (received < size) {
    // Either call may return less than the buffer holds, so the loop adds up what came. Zero or a
    // negative result before the full size is treated as an early end.
    const long n = tls ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                       : ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) throw std::runtime_error("the raw stream ended early");
    received += static_cast<std::uint64_t>(n);
  }
  // Taken before the cleanup, so closing and waiting for the sender to exit are not counted.
  const double seconds = Seconds(Clock::now() - start).count();
  // SSL_set_fd leaves the socket with the caller, so it is closed separately afterwards.
  if (ssl) SSL_free(ssl);
  if (context) SSL_CTX_free(context);
  ::close(fd);
  ::pclose(sender);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int exchanges = argc > 2 ? std::atoi(argv[2]) : 10000;
  // Checked before any file is written, since both the simulated phone and the raw sender run on
  // python3.
  if (!phonewire::testing::python3_available()) {
    fmt::print(stderr, "python3 with plistlib and ssl is needed for the simulated phone\n");
    return 1;
  }
  const std::uint64_t size = mib << 20;
  const fs::path root = phonewire::testing::make_temp_folder("device-link-bench");
  fs::create_directories(root / "DCIM/100APPLE");
  const fs::path big = root / "DCIM/100APPLE/IMG_0002.MOV";
  write_random_file(big, size);
  // The exchanges ask for this path by name, so it must exist under the served root.
  write_random_file(root / "DCIM/100APPLE/IMG_0001.HEIC", 2'500'000);
  // Read once, so every run below finds it in the page cache.
  raw_run(big, false, size);

  const auto rate = [&](double seconds) { return static_cast<double>(mib) / seconds; };
  for (const bool tls : {false, true}) {
    const double raw = raw_run(big, tls, size);
    // Zero exchanges on the TLS pass leaves that part of the result empty, so file information is
    // measured on the plain link alone.
    const Link link = afc_run(root, tls, size, tls ? 0 : exchanges);
    // Both runs move the same bytes, so the ratio of rates is the inverse ratio of times: 1.0 s
    // raw against 1.25 s pulled prints 0.80.
    fmt::print("{} pull of {} MiB: AFC client {:.0f} MiB/s, raw send {:.0f} MiB/s, AFC/raw {:.2f}\n",
               tls ? "TLS  " : "plain", mib, rate(link.pull_seconds), rate(raw),
               raw / link.pull_seconds);
    if (link.exchanges)
      fmt::print(
          "file information: {} exchanges, {:.0f} per second, p50 {:.0f} us, p99 {:.0f} us\n",
          exchanges, link.exchanges->per_second, link.exchanges->p50_us, link.exchanges->p99_us);
  }
  return 0;
} catch (const std::exception& error) {
  fmt::print(stderr, "device_link_bench: {}\n", error.what());
  return 1;
}
