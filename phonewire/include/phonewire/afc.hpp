#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phonewire/connection.hpp"
#include "phonewire/provider.hpp"

namespace phonewire {

inline constexpr std::string_view afc_magic = "CFA6LPAA";
inline constexpr std::string_view afc_service_name = "com.apple.afc";
inline constexpr std::size_t afc_header_size = 40;
inline constexpr std::size_t afc_write_piece = 65536;
inline constexpr std::uint64_t afc_read_piece = 1024 * 1024;
// Received frames beyond these are refused before anything is allocated.
inline constexpr std::uint64_t afc_max_header_payload = 64 * 1024;
inline constexpr std::uint64_t afc_max_payload = 8 * 1024 * 1024;

enum class AfcOperation : std::uint64_t {
  status = 1,
  get_file_info = 10,
  file_open = 13,
  file_read = 15,
  file_close = 20,
};

inline constexpr std::uint64_t afc_status_unknown_opcode = 34;
inline constexpr std::uint64_t afc_status_invalid_magic = 35;
inline constexpr std::uint64_t afc_status_missing_attribute = 36;
inline constexpr std::uint64_t afc_mode_read_only = 1;

struct AfcFrameHeader {
  std::uint64_t entire_length;
  std::uint64_t header_length;
  std::uint64_t packet_number;
  std::uint64_t operation;
};

struct AfcFrame {
  std::uint64_t operation = 0;
  std::vector<std::uint8_t> header_payload;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> afc_encode_frame(std::uint64_t packet_number, std::uint64_t operation,
                                           std::span<const std::uint8_t> header_payload,
                                           std::span<const std::uint8_t> payload);
asio::awaitable<DeviceResult<void>> afc_send_frame(DeviceConnection& connection,
                                                   std::uint64_t packet_number,
                                                   std::uint64_t operation,
                                                   std::span<const std::uint8_t> header_payload,
                                                   std::span<const std::uint8_t> payload);
asio::awaitable<DeviceResult<AfcFrame>> afc_read_frame(DeviceConnection& connection);
// Takes the next packet number (even when the send then fails), sends, reads
// the reply. Abandoned half way, it drops the connection's stream.
asio::awaitable<DeviceResult<AfcFrame>> afc_request(DeviceConnection& connection,
                                                    std::uint64_t& packet_counter,
                                                    std::uint64_t operation,
                                                    std::vector<std::uint8_t> header_payload,
                                                    std::vector<std::uint8_t> payload);

struct AfcSession {
  DeviceConnection connection;
  std::uint64_t packet_counter = 0;
};

using AfcAttributeMap = std::map<std::string, std::string>;
using AfcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct AfcFileStat {
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  AfcTime created;
  AfcTime modified;
  std::string links;
  std::string file_type;
  std::optional<std::string> link_target;
};

// One open remote file. It holds its session for as long as it lives; released
// without a successful close it prints one warning line on standard output
// (no FileClose is sent then).
class AfcFileHandle {
 public:
  AfcFileHandle(AfcSession& session, std::uint64_t fd, std::string path);
  AfcFileHandle(AfcFileHandle&& other) noexcept;
  AfcFileHandle& operator=(AfcFileHandle&&) = delete;
  ~AfcFileHandle();

  AfcSession& session() const { return *session_; }
  std::uint64_t fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void mark_closed() { closed_ = true; }

 private:
  AfcSession* session_;
  std::uint64_t fd_;
  std::string path_;
  bool closed_ = false;
};

asio::awaitable<DeviceResult<AfcSession>> afc_connect(const ConnectionProvider& provider);
asio::awaitable<DeviceResult<AfcFileStat>> afc_get_file_info(AfcSession& session, std::string path);
AfcAttributeMap parse_afc_attributes(std::span<const std::uint8_t> payload);
DeviceResult<AfcFileStat> afc_file_stat_from_attributes(const AfcAttributeMap& attributes);
asio::awaitable<DeviceResult<AfcFileHandle>> afc_open_file(AfcSession& session, std::string path,
                                                           std::uint64_t mode = afc_mode_read_only);
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> afc_file_read(AfcFileHandle& handle,
                                                                       std::uint64_t count);
// Sends one FileRead request of up to `count` bytes without waiting for its answer
// (read it with afc_read_frame), so that a copy can keep a request ahead.
asio::awaitable<DeviceResult<void>> afc_send_file_read(AfcFileHandle& handle, std::uint64_t count);
asio::awaitable<DeviceResult<void>> afc_file_close(AfcFileHandle handle);
asio::awaitable<DeviceResult<AfcFrame>> afc_file_request(AfcFileHandle& handle,
                                                         AfcOperation operation,
                                                         std::vector<std::uint8_t> header_payload);

}  // namespace phonewire
