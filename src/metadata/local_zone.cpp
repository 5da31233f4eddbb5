#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <variant>

#include "metadata/capture_date.hpp"

// The POSIX-rule zone of the date library names hh_mm_ss unqualified inside a scope that
// also sees std::chrono's, which C++20 makes ambiguous; point that one use at date's.
namespace date {
template <class Duration>
using hh_mm_ss_unambiguous = hh_mm_ss<Duration>;
}
#define hh_mm_ss hh_mm_ss_unambiguous
#include <date/ptz.h>
#undef hh_mm_ss

namespace pixmoor::metadata {

struct LocalZone::Rules {
  std::variant<const date::time_zone*, Posix::time_zone> zone;
};

namespace {

template <class F>
auto visit_zone(const LocalZone::Rules& rules, F&& f) {
  return std::visit(
      [&](const auto& zone) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(zone)>>) {
          return f(*zone);
        } else {
          return f(zone);
        }
      },
      rules.zone);
}

std::shared_ptr<const LocalZone::Rules> find_rules(std::string_view name) {
  if (name.starts_with(':')) name.remove_prefix(1);  // POSIX: ":Area/City" names a zone file
  if (name.empty()) return nullptr;
  // The date library reports an unknown name or a malformed rule by throwing.
  try {
    return std::make_shared<const LocalZone::Rules>(LocalZone::Rules{date::locate_zone(name)});
  } catch (const std::exception&) {
  }
  try {
    return std::make_shared<const LocalZone::Rules>(
        LocalZone::Rules{Posix::time_zone{std::string(name)}});
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

std::optional<LocalZone> LocalZone::from_name(std::string_view name) {
  if (auto rules = find_rules(name)) return LocalZone(std::move(rules));
  return std::nullopt;
}

LocalZone LocalZone::utc() {
  return LocalZone(std::make_shared<const Rules>(Rules{Posix::time_zone{"UTC0"}}));
}

LocalZone LocalZone::computer() {
  if (const char* tz = std::getenv("TZ")) {
    if (auto zone = from_name(tz)) return *zone;
  }
  try {
    return LocalZone(std::make_shared<const Rules>(Rules{date::current_zone()}));
  } catch (const std::exception&) {
    return utc();
  }
}

std::optional<date::sys_seconds> LocalZone::to_instant(date::local_seconds local) const {
  const date::local_info info =
      visit_zone(*rules_, [&](const auto& zone) { return zone.get_info(local); });
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // For an ambiguous time `first` is the period before the clock went back: the earlier instant.
  return date::sys_seconds{local.time_since_epoch() - info.first.offset};
}

std::chrono::seconds LocalZone::offset_at(date::sys_seconds instant) const {
  return visit_zone(*rules_, [&](const auto& zone) { return zone.get_info(instant).offset; });
}

}  // namespace pixmoor::metadata
