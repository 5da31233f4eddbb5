/*
 * Checks three small rules of the backup by direct calls, with no phone and no files: how a share
 * of work becomes a percent, which names from the phone may be used on disk, and what the first
 * event of a stage looks like as JSON. Each rule is a plain function from input to result, so the
 * cases share no state and need no order.
 */
#include <gtest/gtest.h>

#include "backup/events.hpp"
#include "backup/files.hpp"
#include "progress/backup_stages.hpp"

namespace pixmoor::backup {
namespace {

TEST(BackupRulesTest, PercentBandsRoundHalvesAwayFromZeroAndStayInTheirBand) {
  struct Case {
    int base, share;
    double fraction;
    int percent;
  };
  // 8 + 64/128 is 8.5 and gives 9, while 8 + 64 × 0.0078 is 8.4992 and stays 8. Fractions below 0
  // or above 1 end at the band's edges, and NaN falls back to the base.
  const Case cases[] = {
      {8, 64, 0, 8},      {8, 64, 1, 72},           {8, 64, 2.5, 72},      {8, 64, -1, 8},
      {8, 32, 0.5, 24},   {8, 32, 1, 40},           {8, 64, 1.0 / 128, 9},  // 0.5 rounds up
      {8, 64, 0.0078, 8}, {8, 32, std::nan(""), 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(band_percent(c.base, c.share, c.fraction), c.percent)
        << c.base << "+" << c.share << "×" << c.fraction;
}

TEST(BackupRulesTest, OnlyPlainNamesFromThePhoneBecomeFileNames) {
  for (const char* name : {"IMG_0001.HEIC", "名字.JPG", "a b.mov", ".hidden.jpg", "..jpg"})
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  // The last name needs its explicit length of 8: built from the pointer alone it would stop at
  // the NUL and be the acceptable name "nul".
  for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("../x.JPG"), std::string_view("a/b.JPG"),
                                std::string_view("a\\b.JPG"), std::string_view("nul\0.JPG", 8)})
    EXPECT_FALSE(is_plain_file_name(name)) << name;
}

TEST(BackupRulesTest, AStageStartHasNoneOfTheOptionalFields) {
  EXPECT_EQ(
      progress::to_json(progress::stage_start_payload(progress::kBackupReconcile, false)).dump(),
      R"({"stage":"reconcile","percent":96,"current":1,"total":1,"message":"正在逐项核对文件完整性…",)"
      R"("bytesDone":null,"bytesTotal":null,"speedBytesPerSec":null,"etaSeconds":null,)"
      R"("currentFileBytesDone":null,"currentFileBytesTotal":null})");
}

}  // namespace
}  // namespace pixmoor::backup
