/*
 * Unpacks the web page built into the program and checks that its parts fit together. The table is
 * read by position, so the first test fixes which entry sits where and the others rely on that
 * order. Each entry is decompressed with Brotli before its content is examined: the script against
 * its stated hash, the page against the paths of the table, the icon against its PNG header.
 */
#include "config/embedded_assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>
#include <vector>

namespace pixmoor::config {
namespace {

std::string brotli_decode(std::span<const std::uint8_t> data) {
  std::string out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The starting value lets the loop run once; each turn then offers an empty 4096-byte chunk and
  // keeps the part that was filled. All input is present from the start, so a truncated stream
  // ends the loop asking for more input and fails the check below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t chunk[4096];
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  // Bytes left over would mean data behind the end of the stream.
  EXPECT_EQ(available_in, 0u);
  return out;
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  // 32 digest bytes give 4 * (34 / 3) = 44 characters. `EVP_EncodeBlock` also writes a closing
  // NUL, which falls on the string's own terminator.
  std::string base64(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, size);
  return base64;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The cast stops a signed `char` of 0x80 or more from filling the upper bits with ones. The
  // bytes 0, 0, 1, 0 give 256.
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(EmbeddedAssets, FourCompressedEntriesInTableOrder) {
  const auto set = embedded_assets();
  ASSERT_EQ(set.assets.size(), 4u);
  EXPECT_EQ(set.assets[0].path, "/index.html");
  EXPECT_TRUE(std::regex_match(set.assets[1].path, std::regex(R"(/assets/index-[\w-]+\.css)")));
  EXPECT_TRUE(std::regex_match(set.assets[2].path, std::regex(R"(/assets/index-[\w-]+\.js)")));
  EXPECT_EQ(set.assets[3].path, "/app-icon.png");

  const std::string script = brotli_decode(set.assets[2].brotli);
  // The hash covers the decompressed script, because a browser hashes the text it is about to run.
  EXPECT_EQ(set.script_hash, "'sha256-" + sha256_base64(script) + "'");
  EXPECT_LT(set.assets[2].brotli.size(), script.size() / 2);
}

TEST(EmbeddedAssets, PageLinksItsFilesAndHasAnEmptyRoot) {
  const auto set = embedded_assets();
  const std::string page = brotli_decode(set.assets[0].brotli);
  // The script and style paths are taken from the table, so a page from another build than its
  // files fails here.
  for (const std::string& expected : std::vector<std::string>{
           R"(<html lang="zh-CN" data-theme="light">)", R"(<meta charset="UTF-8" />)",
           R"(<meta name="viewport" content="width=device-width, initial-scale=1.0" />)",
           "<title>Pixmoor</title>", R"(href="/app-icon.png")", R"(<div id="root"></div>)",
           R"(<script type="module" crossorigin src=")" + set.assets[2].path + "\"",
           R"(<link rel="stylesheet" crossorigin href=")" + set.assets[1].path + "\""})
    EXPECT_NE(page.find(expected), std::string::npos) << expected;
  EXPECT_EQ(occurrences(page, "<script"), 1u);
  EXPECT_EQ(occurrences(page, "rel=\"stylesheet\""), 1u);
}

TEST(EmbeddedAssets, IconIsA256PixelPngWithAlpha) {
  const std::string png = brotli_decode(embedded_assets().assets[3].brotli);
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum), so the fixed offsets below are in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), 256u);
  EXPECT_EQ(big_endian(png, 20), 256u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type RGBA";
}

}  // namespace
}  // namespace pixmoor::config
