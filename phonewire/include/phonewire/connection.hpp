#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phonewire/error.hpp"
#include "phonewire/stream.hpp"

namespace phonewire {

// One connection to one service port of one phone. It loses its stream when a
// TLS handshake fails or when a framed exchange on it is abandoned half way;
// every use after that fails with "no established connection".
struct DeviceConnection {
  std::string label;
  std::optional<std::string> udid;
  std::unique_ptr<DeviceStream> stream;
};

DeviceConnection device_connection_new(std::unique_ptr<DeviceStream> stream, std::string label);

asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> device_read_exact(
    DeviceConnection& connection, std::size_t count);

// Keeps a framed exchange honest: unless `complete()` is called, the stream is
// dropped when the guard goes away, so a caller that gave up on a reply (a
// time-out, a cancel, a failed read) can never take a late reply as the answer
// to its next request.
class ExchangeGuard {
 public:
  explicit ExchangeGuard(std::unique_ptr<DeviceStream>& stream) : stream_(stream) {}
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  ~ExchangeGuard() {
    if (!completed_) stream_.reset();
  }
  void complete() { completed_ = true; }

 private:
  std::unique_ptr<DeviceStream>& stream_;
  bool completed_ = false;
};

}  // namespace phonewire
