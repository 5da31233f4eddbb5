/*
 * Maps coordinates to cells of a one-degree grid kept as one flat row-by-row vector. Reading an
 * unfilled grid gives a shared empty list, while the non-const access allocates all cells first.
 */
#include "geo/pack.hpp"

#include <algorithm>
#include <cmath>

namespace pixmoor::geo {
namespace {

int clamped_floor(double value, int last) {
  const double floored = std::floor(value);
  // NaN lands in the first cell instead of reaching an undefined float-to-int cast.
  if (!(floored > 0)) return 0;
  // Compared as doubles before the cast, so infinity is caught too; latitude 90 gives 180 and
  // lands in row 179.
  if (floored >= last) return last;
  return static_cast<int>(floored);
}

}  // namespace

int GeoGrid::row_of(double lat) { return clamped_floor(lat + 90.0, kRows - 1); }
int GeoGrid::column_of(double lon) { return clamped_floor(lon + 180.0, kColumns - 1); }

const std::vector<std::uint32_t>& GeoGrid::cell(int row, int column) const {
  static const std::vector<std::uint32_t> kEmpty;
  if (cells_.empty()) return kEmpty;
  return cells_[static_cast<std::size_t>(row) * kColumns + column];
}

std::vector<std::uint32_t>& GeoGrid::cell(int row, int column) {
  if (cells_.empty()) cells_.resize(static_cast<std::size_t>(kRows) * kColumns);
  return cells_[static_cast<std::size_t>(row) * kColumns + column];
}

}  // namespace pixmoor::geo
