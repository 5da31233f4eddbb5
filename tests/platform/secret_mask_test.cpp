/*
 * Checks that a mask replaces each exact, case-sensitive occurrence of its secret with three
 * asterisks and leaves other text alone.
 */
#include "platform/secret_mask.hpp"

#include <gtest/gtest.h>

namespace pixmoor::platform {
namespace {

TEST(SecretMask, HidesEveryOccurrenceAndNothingElse) {
  const SecretMask mask("Hunter2");
  EXPECT_EQ(mask.hide("for password Hunter2-123456 and Hunter2"),
            "for password ***-123456 and ***");
  EXPECT_EQ(mask.hide("Hunter"), "Hunter");
  EXPECT_EQ(mask.hide("hunter2 HUNTER2"), "hunter2 HUNTER2") << "only the secret as given";
  // Adjacent occurrences are masked one by one, giving six asterisks; the extra leading H stays.
  EXPECT_EQ(mask.hide("HHunter2Hunter2x"), "H******x");
  EXPECT_EQ(SecretMask().hide("anything"), "anything");
}

}  // namespace
}  // namespace pixmoor::platform
