/*
 * Without a user registry, the query answers false and opening even a well-known key throws
 * std::runtime_error.
 */
#include "vextrel_platform/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vextrel {
namespace {

TEST(Registry, NoneOnUnixSystems) {
  EXPECT_FALSE(has_user_registry());
  EXPECT_THROW(UserRegistryKey(R"(Software\Microsoft\Windows\CurrentVersion\Run)"),
               std::runtime_error);
}

}  // namespace
}  // namespace vextrel
