#include <string>

#include "commands/handlers.hpp"
#include "commands/sinks.hpp"
#include "iphone/coordinator.hpp"
#include "iphone/health.hpp"
#include "iphone/preference.hpp"

namespace pixmoor::commands {

shell::Answer get_connection_preference(const ArgReader&) {
  return std::string(iphone::preference_word(iphone::load_connection_preference()));
}

shell::Answer set_connection_preference(const ArgReader& args) {
  auto mode = args.text("mode");
  if (!mode) return std::unexpected(mode.error());
  return std::string(iphone::preference_word(iphone::set_connection_preference_from(*mode)));
}

runtime::Task<shell::Answer> get_phone_health(const ArgReader& args) {
  auto force = args.optional_boolean("force");
  if (!force) co_return std::unexpected(force.error());
  auto coordinator = args.state<iphone::HealthCoordinator>("healthCoord");
  if (!coordinator) co_return std::unexpected(coordinator.error());
  const iphone::PhoneHealth health = co_await coordinator->snapshot(*force);
  co_return iphone::phone_health_json(health);
}

runtime::Task<shell::Answer> select_apple_device(const ArgReader& args) {
  auto udid = args.text("udid");
  if (!udid) co_return std::unexpected(udid.error());
  auto coordinator = args.state<iphone::HealthCoordinator>("healthCoord");
  if (!coordinator) co_return std::unexpected(coordinator.error());
  iphone::PhoneHealth health = co_await iphone::select_apple_device(*coordinator, *udid);
  // Sent after the coordinator's lock is released; a failed delivery changes nothing.
  device_health_events(args.app().shared_from_this())(health);
  co_return iphone::phone_health_json(health);
}

}  // namespace pixmoor::commands
