/*
 * Derives a scaled copy of the time-limit table, so that the source table stays as it was. Plain
 * and per-link limits go through the same arithmetic.
 */
#include "iphone/timing.hpp"

#include <algorithm>

namespace pixmoor::iphone {
namespace {

// The product is cut to whole milliseconds and then raised to at least 1: 2000 ms at a factor of
// 0.0001 gives 0.2, cut to 0, returned as 1.
Millis scale(Millis limit, double factor) {
  return Millis{std::max<Millis::rep>(1, static_cast<Millis::rep>(limit.count() * factor))};
}

PerLink scale(PerLink limit, double factor) {
  return {scale(limit.network, factor), scale(limit.other, factor)};
}

}  // namespace

DeviceTiming DeviceTiming::scaled(double factor) const {
  DeviceTiming t = *this;
  // A limit named in neither list keeps its unscaled value, so a field added to DeviceTiming must
  // be entered here or below.
  for (Millis* limit :
       {&t.list_connect, &t.list_request, &t.afc_open, &t.afc_read, &t.afc_close,
        &t.pull_mux_connect, &t.pull_list, &t.probe_mux_connect, &t.probe_list, &t.probe_pairing,
        &t.probe_get_value, &t.probe_file_info, &t.probe_other_name_step, &t.watch_turn,
        &t.watch_usb_gone_wait, &t.check_mux_connect, &t.check_list, &t.photos_busy_timeout,
        &t.photos_read_budget})
    *limit = scale(*limit, factor);
  for (PerLink* limit : {&t.pull_afc_connect, &t.probe_lockdown_connect, &t.probe_start_session,
                         &t.probe_afc_connect, &t.probe_db_pull, &t.check_lockdown_connect})
    *limit = scale(*limit, factor);
  return t;
}

}  // namespace pixmoor::iphone
