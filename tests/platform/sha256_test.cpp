/*
 * Compares digests with known values, for input given in one call and for input added in pieces.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pixmoor::platform {
namespace {

TEST(Sha256, KnownDigestsInPiecesAndAtOnce) {
  // FIPS 180-2 examples.
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string million(1'000'000, 'a');
  Sha256 pieces;
  // 4096 does not divide the length: 244 full pieces cover 999,424 bytes and the last holds 576,
  // so the size is capped to stay inside the string.
  for (std::size_t at = 0; at < million.size(); at += 4096)
    pieces.update(std::span<const char>(million).subspan(
        at, std::min<std::size_t>(4096, million.size() - at)));
  EXPECT_EQ(pieces.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(bytes), sha256_hex(std::string_view("abc")));
}

}  // namespace
}  // namespace pixmoor::platform
