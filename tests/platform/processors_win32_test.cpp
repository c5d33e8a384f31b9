// The processors a program may use follow its affinity mask (Windows).
#include <windows.h>

#include <gtest/gtest.h>

#include <bit>

#include "vextrel_platform/processors.h"

namespace vextrel {
namespace {

TEST(UsableProcessorCountWindows, FollowsTheAffinityMask) {
  DWORD_PTR own = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &own, &system));
  EXPECT_EQ(usable_processor_count(), std::popcount(static_cast<unsigned long long>(own)));
  // The lowest one and the lowest two processors of this program's mask.
  const DWORD_PTR first = own & (~own + 1);
  const DWORD_PTR rest = own & ~first;
  const DWORD_PTR second = rest & (~rest + 1);
  if (second == 0) GTEST_SKIP() << "this test needs two processors";
  struct Case {
    DWORD_PTR mask;
    int count;
  } cases[] = {{first, 1}, {first | second, 2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), c.mask));
    EXPECT_EQ(usable_processor_count(), c.count);
  }
  ::SetProcessAffinityMask(::GetCurrentProcess(), own);
}

}  // namespace
}  // namespace vextrel
