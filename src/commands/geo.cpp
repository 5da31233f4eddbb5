/*
 * Connects the page to the geo pack module: status is computed for one archive folder and has no
 * error of its own, while import and reset may fail and share one helper for their outcome.
 */
#include "commands/handlers.hpp"
#include "geopack/active.hpp"
#include "platform/try.hpp"

namespace pixmoor::commands {
namespace {

// TRY leaves from here with the error text, so the callers pass the module's result straight in.
shell::Answer info_answer(std::expected<geopack::GeoPackInfo, std::string> info) {
  return geopack::to_json(TRY(info));
}

}  // namespace

shell::Answer get_geo_pack_status(const ArgReader& args) {
  const std::string dest_root = TRY(args.path("destRoot"));
  const bool prefer_zh = TRY(args.boolean("preferZh"));
  return geopack::to_json(geopack::get_geo_pack_status(dest_root, prefer_zh));
}

shell::Answer import_geo_pack_cmd(const ArgReader& args) {
  const std::string pack_path = TRY(args.path("packPath"));
  return info_answer(geopack::import_geo_pack_cmd(pack_path));
}

shell::Answer reset_geo_pack_cmd(const ArgReader&) {
  return info_answer(geopack::reset_geo_pack_cmd());
}

}  // namespace pixmoor::commands
