/*
 * Downloads a URL into a string or a new file through one shared libcurl routine. fetch_text and
 * fetch_to_file each give run() a Sink whose take function stores the bytes; on_data counts every
 * chunk against the limit before passing it on. Why a transfer was stopped is kept in the Sink's
 * flags, which run() turns into error texts.
 */
#include "shell/updater/fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/files.hpp"

namespace pixmoor::updater {
namespace {

// Lives on the caller's stack for one transfer. The two flags record why on_data stopped, which
// curl's own result code does not tell.
struct Sink {
  std::uint64_t max_bytes;
  std::uint64_t received = 0;
  bool over_limit = false;
  bool write_failed = false;
  std::function<bool(const char*, std::size_t)> take;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // With a limit of 100 and 90 bytes received, a chunk of 10 passes, but one of 11 stops the
  // transfer and none of it is stored.
  if (sink->received + n > sink->max_bytes) {
    sink->over_limit = true;
    return 0;  // aborts the transfer
  }
  sink->received += n;
  // Returning any count other than n makes curl abort.
  if (!sink->take(data, n)) {
    sink->write_failed = true;
    return 0;
  }
  return n;
}

std::expected<void, std::string> run(const std::string& url, const FetchLimits& limits,
                                     Sink& sink) {
  static std::once_flag init;
  // Global setup must finish before the first handle is made, and call_once keeps concurrent
  // downloads from running it twice.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("the download could not be set up");
  CURL* c = curl.get();
  // Only HTTPS, also after redirects, and always with the certificate and host checked.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  // Keeps curl from using signals for timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Makes HTTP statuses of 400 and above fail, so an error page is not taken for the file.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Refuses early when the server announces too large a size; on_data enforces the limit when it
  // does not.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c);
  // The flags come before the general code, as an abort by on_data would otherwise be reported as
  // a mere write error.
  if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(fmt::format("the download is larger than {} bytes", limits.max_bytes));
  if (sink.write_failed) return std::unexpected("the download could not be stored");
  if (code != CURLE_OK)
    return std::unexpected(fmt::format("the download failed: {}", curl_easy_strerror(code)));
  return {};
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url,
                                                   const FetchLimits& limits) {
  std::string body;
  Sink sink{.max_bytes = limits.max_bytes, .take = [&](const char* data, std::size_t n) {
              body.append(data, n);
              return true;
            }};
  // On failure the partial body is discarded.
  if (auto done = run(url, limits, sink); !done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> fetch_to_file(const std::string& url,
                                               const std::filesystem::path& file,
                                               const FetchLimits& limits) {
  auto fd = platform::create_new_file(file, 0600);
  // Returns without removing anything, so a file that already existed is left alone.
  if (!fd) return std::unexpected("the download could not be stored");
  Sink sink{.max_bytes = limits.max_bytes, .take = [&fd](const char* data, std::size_t n) {
              return platform::write_all(fd->get(), {data, n}).has_value();
            }};
  auto done = run(url, limits, sink);
  // A failed flush to disk turns success into failure, so the file is removed below.
  if (done && ::fsync(fd->get()) != 0) done = std::unexpected("the download could not be stored");
  fd->reset();
  if (!done) (void)platform::remove_file(file);
  return done;
}

}  // namespace pixmoor::updater
