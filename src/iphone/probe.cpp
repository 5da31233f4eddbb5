/*
 * Builds one snapshot of a phone by listing the devices, ranking them and opening them in turn
 * until one gets through. The sessions and values of that phone travel on in one struct, whose
 * file session then serves to pull the photo database. A second listing confirms that the phone is
 * still there before the snapshot is filled in. Trouble before a phone is chosen ends the probe
 * with a message, while a database that cannot be pulled or read still gives a connected snapshot,
 * with the message in place of counts.
 */
#include "iphone/probe.hpp"

#include <algorithm>
#include <optional>
#include <phonewire/afc.hpp>
#include <phonewire/lockdown.hpp>
#include <phonewire/provider.hpp>

#include "iphone/device_cache.hpp"
#include "iphone/device_steps.hpp"
#include "iphone/devices.hpp"
#include "iphone/health.hpp"
#include "iphone/photos_library.hpp"
#include "iphone/pull.hpp"
#include "platform/text.hpp"

namespace pixmoor::iphone {
namespace {

namespace fs = std::filesystem;
using phonewire::fmt_device_link_error;
using phonewire::LockdownSession;
using phonewire::UsbmuxdProvider;

// The texts ending in a colon are prefixes that get the device error appended; the other messages
// are shown as they stand.
constexpr std::string_view kListTimedOut = "查询苹果设备超时，请重试。";
constexpr std::string_view kListFailed = "查询设备失败: ";
constexpr std::string_view kUsbOnlyNoPhone = "已设为仅 USB 连接，请用数据线连接 iPhone。";
constexpr std::string_view kLockdownFailed = "无法连接 iPhone Lockdown: ";
constexpr std::string_view kLockdownTimedOut = "连接 iPhone 超时，请检查数据线或解锁手机后重试。";
constexpr std::string_view kTrustThisComputer =
    "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。";
constexpr std::string_view kSessionFailed = "安全会话建立失败，请解锁手机后重试: ";
constexpr std::string_view kSessionTimedOut = "建立安全会话超时，请解锁手机后重试。";
constexpr std::string_view kAfcFailed = "无法访问相册文件服务: ";
constexpr std::string_view kAfcTimedOut = "访问相册文件服务超时，请重新连接手机。";
constexpr std::string_view kDefaultDeviceName = "iPhone";
constexpr std::string_view kMarkerPath = "/PhotoData/cpl_enabled_marker";

// A device step under its limit: the value, or the text of its failure. With an empty
// `failed` prefix an error reads like the time-out.
template <class T>
runtime::Task<std::expected<T, std::string>> step(Millis limit,
                                                  runtime::Task<phonewire::DeviceResult<T>> op,
                                                  std::string_view failed,
                                                  std::string_view timed_out) {
  auto result = co_await timed_step(limit, std::move(op));
  if (!result) {
    // The device error is dereferenced only after a time-out has been ruled out, so the order of
    // these two returns matters.
    if (result.error().timed_out() || failed.empty())
      co_return std::unexpected(std::string(timed_out));
    co_return std::unexpected(std::string(failed) + fmt_device_link_error(*result.error().error));
  }
  // A step without a value has nothing to move out, and if constexpr keeps the other branch from
  // being compiled for void.
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, std::string>{};
  } else {
    co_return std::move(*result);
  }
}

// Keys are views of literals: nothing that needs destroying is made in the awaiting
// expression.
runtime::Task<std::optional<phonewire::plist::Value>> read_value(
    LockdownSession& session, Millis limit, std::optional<std::string_view> key,
    std::optional<std::string_view> domain) {
  std::optional<std::string> key_text, domain_text;
  if (key) key_text.emplace(*key);
  if (domain) domain_text.emplace(*domain);
  auto value = co_await timed_step(
      limit, phonewire::lockdown_get_value(session, std::move(key_text), std::move(domain_text)));
  // A time-out and a device error both become "no value", so a phone that withholds a detail is
  // not given up for it.
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// Falls back when there is no value and also when the value is not a string. An empty string
// counts as text and is returned, so callers that cannot use a blank must test for it.
std::string text_or(const std::optional<phonewire::plist::Value>& value,
                    std::string_view otherwise) {
  if (value)
    if (const auto* text = value->get_if<std::string>()) return *text;
  return std::string(otherwise);
}

// A missing key, an entry that is not an integer and one without an unsigned value all give 0, so
// a 0 in the snapshot can also mean "unknown".
std::uint64_t unsigned_entry(const phonewire::plist::Dict& dict, std::string_view key) {
  if (const auto* value = dict.find(key))
    if (const auto* number = value->get_if<phonewire::plist::Integer>())
      return number->as_unsigned().value_or(0);
  return 0;
}

// Everything learned from the candidate that got through.
struct ChosenPhone {
  MuxDevice device;
  std::string connection_type;
  LockdownSession lockdown;
  // Outlives open_candidate: the marker check and the database pull use this same session.
  phonewire::AfcSession afc;
  std::string device_name;
  std::string product_type;
  std::string ios_version;
  std::uint64_t total_disk = 0;
  std::uint64_t free_disk = 0;
};

// Connection, pairing record, session and file service are required, and a failure in one returns
// its text so that the caller can try the next candidate. The values read in between are optional
// and fall back to defaults.
runtime::Task<std::expected<ChosenPhone, std::string>> open_candidate(const MuxDevice& candidate,
                                                                      const DeviceTiming& t) {
  const bool network = is_network(candidate.connection);
  const UsbmuxdProvider provider =
      phonewire::mux_device_to_provider(candidate, phonewire::resolve_mux_address());
  auto lockdown =
      co_await step(t.probe_lockdown_connect.pick(network), phonewire::lockdown_connect(provider),
                    kLockdownFailed, kLockdownTimedOut);
  if (!lockdown) co_return std::unexpected(lockdown.error());
  // The empty prefix makes a device error read like a time-out here: in both cases the user is
  // asked to trust the computer.
  auto record = co_await step(t.probe_pairing, provider.provider_get_pairing_record(), "",
                              kTrustThisComputer);
  if (!record) co_return std::unexpected(record.error());
  auto session = co_await step(t.probe_start_session.pick(network),
                               phonewire::lockdown_start_session(*lockdown, *record),
                               kSessionFailed, kSessionTimedOut);
  if (!session) co_return std::unexpected(session.error());

  // Each awaited value is kept in a named local before use: GCC 12 mishandles
  // temporaries that live across a co_await inside a larger expression.
  ChosenPhone phone;
  phone.device = candidate;
  phone.connection_type = connection_type_label(candidate.connection);
  // Moved only once the session has been started on it, so the reads below go through the started
  // session. From here on use phone.lockdown, not *lockdown.
  phone.lockdown = std::move(*lockdown);
  auto name = co_await read_value(phone.lockdown, t.probe_get_value, "DeviceName", std::nullopt);
  phone.device_name = text_or(name, kDefaultDeviceName);
  auto model = co_await read_value(phone.lockdown, t.probe_get_value, "ProductType", std::nullopt);
  phone.product_type = text_or(model, "");
  auto version =
      co_await read_value(phone.lockdown, t.probe_get_value, "ProductVersion", std::nullopt);
  phone.ios_version = text_or(version, "");
  // With a domain and no key the answer is expected to be a dictionary, from which two entries are
  // taken. An answer of another kind leaves both sizes at 0.
  auto usage =
      co_await read_value(phone.lockdown, t.probe_get_value, std::nullopt, "com.apple.disk_usage");
  if (usage)
    if (const auto* dict = usage->get_if<phonewire::plist::Dict>()) {
      phone.total_disk = unsigned_entry(*dict, "TotalDiskCapacity");
      phone.free_disk = unsigned_entry(*dict, "AmountDataAvailable");
    }

  // Needed even when every detail was read, because the photo database comes through this service.
  auto afc = co_await step(t.probe_afc_connect.pick(network), phonewire::afc_connect(provider),
                           kAfcFailed, kAfcTimedOut);
  if (!afc) co_return std::unexpected(afc.error());
  phone.afc = std::move(*afc);
  co_return phone;
}

bool nonblank(const std::string& text) { return !platform::trim_unicode_whitespace(text).empty(); }

// Another phone's own name, asked first without a session and then with one.
runtime::Task<std::string> other_phone_name(const MuxDevice& device, const DeviceTiming& t) {
  // The result whenever a step below fails or the phone answers with a blank, so another phone's
  // trouble never fails the probe.
  std::string name = fallback_device_name(device.udid);
  const UsbmuxdProvider provider =
      phonewire::mux_device_to_provider(device, phonewire::resolve_mux_address());
  auto lockdown =
      co_await timed_step(t.probe_other_name_step, phonewire::lockdown_connect(provider));
  if (!lockdown) co_return name;
  LockdownSession& session = *lockdown;
  auto before_session =
      co_await read_value(session, t.probe_other_name_step, "DeviceName", std::nullopt);
  // A usable name ends the questions here and spares the pairing and session steps.
  if (std::string asked = text_or(before_session, ""); nonblank(asked)) co_return asked;
  auto record =
      co_await timed_step(t.probe_other_name_step, provider.provider_get_pairing_record());
  if (!record) co_return name;
  auto started = co_await timed_step(t.probe_other_name_step,
                                     phonewire::lockdown_start_session(session, *record));
  if (!started) co_return name;
  auto in_session =
      co_await read_value(session, t.probe_other_name_step, "DeviceName", std::nullopt);
  std::string asked = text_or(in_session, "");
  co_return nonblank(asked) ? asked : name;
}

}  // namespace

std::string fallback_device_name(std::string_view udid) {
  if (udid.empty()) return "Apple Device";
  // The last four characters, not bytes: step back over UTF-8 continuation bytes.
  std::size_t start = udid.size();
  // Each round steps back one character: for "00ab12cd" start goes from 8 to 4 and leaves "12cd".
  // A text shorter than four characters stops at 0 and is used whole.
  for (int characters = 0; characters < 4 && start > 0; ++characters) {
    do {
      // The loop condition guarantees start > 0 here, so this cannot wrap. The bytes C3 A9 of "é"
      // take two steps but count as one character, since A9 & 0xC0 is 0x80.
      --start;
    } while (start > 0 && (static_cast<unsigned char>(udid[start]) & 0xC0) == 0x80);
  }
  return "Apple Device (\u2026" + std::string(udid.substr(start)) + ")";
}

runtime::Task<PhoneHealth> probe_phone_health(fs::path cache_root, DeviceTiming t) {
  PhoneHealth health;
  // Drawn before the first wait, so the number reflects when the probe began, not when it ended.
  health.seq = next_health_seq();
  // Changes the shared snapshot and returns a copy of it; fields not set here, seq among them,
  // keep what they held.
  const auto not_connected = [&](bool driver_running, std::string message) {
    health.driverRunning = driver_running;
    health.errorMessage = std::move(message);
    return health;
  };

  auto entries = co_await list_mux_entries(t.probe_mux_connect, t.probe_list);
  if (!entries) {
    const TimedStepError& failure = entries.error().step;
    // Failing to connect means that the driver service is not running. A failure at the later
    // listing stage means it was reached, so driverRunning is true in the returns below.
    if (entries.error().stage == MuxListingError::Stage::connect)
      co_return not_connected(false, std::string(kDriverMissingHint));
    if (failure.timed_out()) co_return not_connected(true, std::string(kListTimedOut));
    co_return not_connected(true, std::string(kListFailed) + fmt_device_link_error(*failure.error));
  }

  // Kept in a local so that the ranking and the message for an empty result agree even if the
  // preference changes meanwhile.
  const ConnectionPreference preference = load_connection_preference();
  const std::vector<MuxDevice> candidates =
      rank_device_candidates(std::move(*entries), preference, read_selected_udid());
  if (candidates.empty())
    co_return not_connected(
        true,
        std::string(preference == ConnectionPreference::usb ? kUsbOnlyNoPhone : kConnectPhoneHint));
  // The pointers stay valid because candidates is const and lives as long as the probe. With
  // records A over USB, A over Wi-Fi and B over Wi-Fi, this holds the first and the third.
  std::vector<const MuxDevice*> phones;  // first record of each UDID
  for (const MuxDevice& c : candidates)
    if (std::ranges::none_of(phones, [&](const MuxDevice* p) { return p->udid == c.udid; }))
      phones.push_back(&c);

  std::optional<ChosenPhone> chosen;
  std::string last_error;
  // Goes through all records, not just one per UDID, so a phone that fails on one connection can
  // still get through on another.
  for (const MuxDevice& candidate : candidates) {
    auto opened = co_await open_candidate(candidate, t);
    if (opened) {
      chosen.emplace(std::move(*opened));
      break;
    }
    last_error = opened.error();
  }
  // There was at least one candidate, so last_error has been set by a failed attempt.
  if (!chosen) co_return not_connected(true, last_error);

  const std::string marker_path(kMarkerPath);
  auto marker = co_await timed_step(t.probe_file_info,
                                    phonewire::afc_get_file_info(chosen->afc, marker_path));
  // Only the file's presence counts, not its contents. A time-out or a device error also reads as
  // false.
  health.icloudPhotosEnabled = marker.has_value();

  // The copy is pulled and read under the folder's lock, so a backup pulling the same
  // phone's database never mixes its files with ours.
  const fs::path device_dir = device_cache_dir(cache_root, chosen->device.udid);
  std::expected<PhotosLibrary, std::string> library;
  {
    // The inner block ends the lock's life before the second listing, so the waits further down do
    // not keep the folder locked.
    auto cache_lock = co_await lock_device_cache(device_dir);
    // The second limit is a deadline for one file and starts anew for each database file, so the
    // whole pull may take longer than it.
    auto pulled = co_await pull_photos_db(
        chosen->afc, device_dir,
        {t.probe_file_info, t.probe_db_pull.pick(is_network(chosen->device.connection))}, t);
    if (!pulled) {
      library = std::unexpected(pulled.error());
    } else {
      // A named job: GCC 12 may destroy a temporary in a co_await expression twice.
      auto read_copy = [copy = device_dir / kPhotosDbName, t] {
        return read_photos_library(copy, t);
      };
      auto read = co_await runtime::spawn_blocking(std::move(read_copy));
      // The outer error means that the job itself did not finish, and only that one gets the
      // prefix here. A failure to read the database sits inside *read and is passed on as it
      // stands.
      library = read ? std::move(*read)
                     : std::unexpected("无法读取 Photos.sqlite: " + read.error().message);
    }
  }

  // The phone may have been unplugged during the pull. If it is gone, a separate disconnected
  // snapshot is returned and nothing gathered in health is used.
  const DeviceListing after = co_await list_available_devices(t);
  if (std::ranges::none_of(after.devices,
                           [&](const ListedDevice& d) { return d.udid == chosen->device.udid; }))
    co_return disconnected_health(after.driverReachable);

  for (const MuxDevice* phone : phones) {
    if (phone->udid == chosen->device.udid) {
      // Uses the name already read and the connection the phone was really opened over, which can
      // differ from that of its first record.
      health.availableDevices.push_back(
          {phone->udid, chosen->device_name, chosen->connection_type});
      continue;
    }
    // Phones are asked one after another, and a silent one can cost up to five times
    // probe_other_name_step.
    std::string name = co_await other_phone_name(*phone, t);
    health.availableDevices.push_back(
        {phone->udid, std::move(name), connection_type_label(phone->connection)});
  }

  health.udid = chosen->device.udid;
  health.driverRunning = true;
  health.connected = true;
  health.deviceName = chosen->device_name;
  health.productType = chosen->product_type;
  health.iosVersion = chosen->ios_version;
  health.connectionType = chosen->connection_type;
  health.totalDiskBytes = chosen->total_disk;
  health.realFreeBytes = chosen->free_disk;
  if (!library) {
    health.errorMessage = library.error();
    co_return health;
  }
  // Only the counts leave the probe; the list of assets is dropped with library.
  health.counts = std::move(library->counts);
  co_return health;
}

}  // namespace pixmoor::iphone
