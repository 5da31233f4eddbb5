/*
 * Fixes the text of operating system errors as the message followed by the number, for plain errno
 * values and for codes of the generic and system categories.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace pixmoor::platform {
namespace {

TEST(OsErrorText, SystemDescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::not_a_directory)),
            "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
}

TEST(OsErrorText, OtherCategoriesKeepTheirMessage) {
  // Numbers of this category are not errno values, so no "(os error N)" may follow.
  const auto code = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(os_error_text(code), code.message());
}

}  // namespace
}  // namespace pixmoor::platform
