/*
 * Parses public keys and signatures from text and checks a file against them. Both parsers unwrap
 * Base64 when needed, split the text into lines and cut the decoded second line at fixed offsets:
 * algorithm, key id, then key or signature. verify_file takes both results, lets the signature's
 * algorithm choose which bytes were signed, and makes two Ed25519 checks. Malformed text,
 * unreadable files and failed checks come back as error texts, and no state is kept between calls.
 */
#include "shell/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.hpp"

namespace pixmoor::updater {
namespace {

constexpr std::size_t kFileChunk = 1 << 20;
// Above this the legacy (not pre-hashed) form would have to be held whole in memory.
constexpr std::uintmax_t kLegacyLimit = 256ull << 20;

std::optional<std::string> base64_decode(std::string_view text) {
  // Line breaks go first, because the length test and the padding count below must see the Base64
  // characters alone.
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r') clean.push_back(c);
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (clean.ends_with("=="))
    padding = 2;
  else if (clean.ends_with('='))
    padding = 1;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QUI=" gives n
  // = 3, one '=' makes padding 1, and the 2 bytes "AB" remain.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The views point into `text`, so its buffer must outlive them; both parsers keep `plain` in a
// local for that. A final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit a last line lacking a newline would loop forever: `end + 1` would wrap to
    // 0 and remove nothing.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Manifests and build settings carry the text Base64-encoded; a file carries it plain.
std::string plain_text(std::string_view text) {
  if (text.starts_with("untrusted comment:")) return std::string(text);
  // Text that does not decode becomes empty, which yields no lines, so the callers' line counts
  // reject it.
  return base64_decode(text).value_or(std::string());
}

// Reads exactly N bytes without checking, so `from` must hold at least that many; the parsers test
// the decoded sizes before calling it.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing. OpenSSL offers it only as
  // a one-shot call, which is why the message has to be in memory as a whole.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for an error, so it is
  // compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<std::string, std::string> blake2b_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("the update file cannot be read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return std::unexpected("BLAKE2b-512 is not available");
  std::vector<char> buffer(kFileChunk);
  // The last, short read sets the stream's fail state but still delivers bytes, so gcount decides
  // what is hashed: a file of 2.5 MiB goes in as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), in.gcount());
  }
  // Reaching the end also sets failbit, so only badbit marks a real read error.
  if (in.bad()) return std::unexpected("the update file cannot be read");
  std::string digest(64, '\0');
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size);
  digest.resize(size);
  return digest;
}

std::expected<std::string, std::string> whole_file(const std::filesystem::path& file) {
  std::error_code ec;
  // The size is tested before reading, so an oversized file is refused without being loaded.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected("the update file cannot be read");
  if (size > kLegacyLimit) return std::unexpected("the update file is too large for its signature");
  auto bytes = platform::read_whole_file(file);
  if (!bytes) return std::unexpected("the update file cannot be read");
  return std::move(*bytes);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  const std::string plain = plain_text(text);
  const auto lines = lines_of(plain);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected("the update public key is malformed");
  const auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The exact size makes the fixed
  // offsets below valid.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected("the update public key is malformed");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const std::string plain = plain_text(text);
  const auto lines = lines_of(plain);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::unexpected("the update signature is malformed");
  const auto raw = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
  // bare bytes with no header.
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return std::unexpected("the update signature is malformed");
  Signature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The two forms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (algorithm == "ED")
    signature.prehashed = true;
  else if (algorithm != "Ed")
    return std::unexpected("the update signature uses an unknown algorithm");
  copy_bytes(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is dropped because the global signature covers only the text after it; keeping it
  // would make the second check in verify_file fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file) {
  // The id only tells which key was used, giving a clearer error early; the proof is in the two
  // checks below.
  if (signature.key_id != key.key_id)
    return std::unexpected("the update was signed with another key");
  // The message is either the file's 64-byte digest or its full content.
  auto message = signature.prehashed ? blake2b_of_file(file) : whole_file(file);
  if (!message) return std::unexpected(message.error());
  if (!ed25519_verify(key.key, signature.signature, *message))
    return std::unexpected("the update's signature does not match the file");
  // The trusted comment is signed together with the file's signature, so neither can
  // be swapped for another release's.
  std::string global(signature.signature.begin(), signature.signature.end());
  // The signed bytes are the 64 raw signature bytes followed directly by the comment, with no
  // separator.
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature, global))
    return std::unexpected("the update's trusted comment does not match its signature");
  return {};
}

}  // namespace pixmoor::updater
