/*
 * Serves the page's phone requests: the connection preference is loaded or set directly, while
 * health and device selection go through one shared coordinator and await its snapshot.
 */
#include <string>

#include "commands/handlers.hpp"
#include "commands/sinks.hpp"
#include "iphone/coordinator.hpp"
#include "iphone/health.hpp"
#include "iphone/preference.hpp"
#include "platform/try.hpp"

namespace pixmoor::commands {

shell::Answer get_connection_preference(const ArgReader&) {
  return std::string(iphone::preference_word(iphone::load_connection_preference()));
}

shell::Answer set_connection_preference(const ArgReader& args) {
  const std::string mode = TRY(args.text("mode"));
  // The answer is the preference the setter returned, not an echo of the text sent, so the page
  // should adopt this word.
  return std::string(iphone::preference_word(iphone::set_connection_preference_from(mode)));
}

runtime::Task<shell::Answer> get_phone_health(const ArgReader& args) {
  const bool force = CO_TRY(args.optional_boolean("force"));
  auto coordinator = CO_TRY(args.state<iphone::HealthCoordinator>("healthCoord"));
  const iphone::PhoneHealth health = co_await coordinator.snapshot(force);
  co_return iphone::phone_health_json(health);
}

// `args` is used again after the await, so the reader behind the reference must live until this
// task ends. The new health goes out twice: as an event to listeners and as this request's answer.
runtime::Task<shell::Answer> select_apple_device(const ArgReader& args) {
  const std::string udid = CO_TRY(args.text("udid"));
  auto coordinator = CO_TRY(args.state<iphone::HealthCoordinator>("healthCoord"));
  iphone::PhoneHealth health = co_await iphone::select_apple_device(coordinator, udid);
  // Sent after the coordinator's lock is released; a failed delivery changes nothing.
  device_health_events(args.app().shared_from_this())(health);
  co_return iphone::phone_health_json(health);
}

}  // namespace pixmoor::commands
