#include "commands/handlers.hpp"
#include "geopack/active.hpp"

namespace pixmoor::commands {
namespace {

shell::Answer info_answer(std::expected<geopack::GeoPackInfo, std::string> info) {
  if (!info) return std::unexpected(info.error());
  return geopack::to_json(*info);
}

}  // namespace

shell::Answer get_geo_pack_status(const ArgReader& args) {
  auto dest_root = args.path("destRoot");
  if (!dest_root) return std::unexpected(dest_root.error());
  auto prefer_zh = args.boolean("preferZh");
  if (!prefer_zh) return std::unexpected(prefer_zh.error());
  return geopack::to_json(geopack::get_geo_pack_status(*dest_root, *prefer_zh));
}

shell::Answer import_geo_pack_cmd(const ArgReader& args) {
  auto pack_path = args.path("packPath");
  if (!pack_path) return std::unexpected(pack_path.error());
  return info_answer(geopack::import_geo_pack_cmd(*pack_path));
}

shell::Answer reset_geo_pack_cmd(const ArgReader&) {
  return info_answer(geopack::reset_geo_pack_cmd());
}

}  // namespace pixmoor::commands
