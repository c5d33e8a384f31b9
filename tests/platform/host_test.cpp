/*
 * Checks that host_name gives a non-empty name of at most 255 bytes without embedded zeros.
 */
#include "vextrel_platform/host.h"

#include <gtest/gtest.h>

namespace vextrel {
namespace {

TEST(Host, NameIsPlainText) {
  const std::string name = host_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
  EXPECT_LE(name.size(), 255u);
}

}  // namespace
}  // namespace vextrel
