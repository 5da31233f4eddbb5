#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "geo/pack.hpp"

namespace pixmoor::geopack {

// Reads a geo pack file (".clgp"): container, JSON header, size limits, SHA-256 of the
// compressed payload and its Ed25519 signature against the public key built into the
// program, then the decompressed tables and their indexes. Pure: the same bytes always
// give the same answer. Every error text begins with "geopack: ".
std::expected<geo::GeoPack, std::string> parse_geo_pack(std::span<const std::uint8_t> bytes,
                                                        std::string_view sourceLabel);

// The signature step of the reader on its own.
std::expected<void, std::string> verify_geo_pack_signature(const geo::GeoPackHeader& header);

// The header length field of the container is at bytes 6..9; the header follows.
inline constexpr std::size_t kContainerPrefixBytes = 10;

// The reader's checks that need only the container prefix and the header: `leading`
// holds the first bytes of a file of `fileSize` bytes (at least 10 + the header length
// when the file has them). Lets a caller refuse a huge file before reading it whole.
std::expected<geo::GeoPackHeader, std::string> check_geo_pack_container(
    std::span<const std::uint8_t> leading, std::uint64_t fileSize);

// The reader and the signature step trusting `publicKeyHex` instead of the built-in
// key: for tests and pack tools that sign their own packs. The program itself only
// ever uses the built-in key.
std::expected<geo::GeoPack, std::string> parse_geo_pack_with_key(
    std::span<const std::uint8_t> bytes, std::string_view sourceLabel,
    std::string_view publicKeyHex);
std::expected<void, std::string> verify_geo_pack_signature_with_key(
    const geo::GeoPackHeader& header, std::string_view publicKeyHex);

// The public key built into the program, as 64 lower-case hexadecimal characters.
std::string_view builtin_geo_pack_public_key();

namespace detail {
// Decodes the decompressed payload's tables into `pack`, whose header names the
// languages. Reachable on its own for fuzzing past the signature.
std::expected<void, std::string> decode_geo_pack_tables(std::span<const std::uint8_t> payload,
                                                        geo::GeoPack& pack);
}  // namespace detail

}  // namespace pixmoor::geopack
