#include "posix/child_cpu_time.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vextrel {

std::optional<double> child_cpu_seconds(pid_t pid) noexcept {
  // /proc/<pid>/stat: "pid (comm) state ..."; the name may hold spaces and parentheses, so
  // the fields are counted from the last ')'. utime, stime, cutime and cstime are fields 14 to
  // 17, in clock ticks. A child that ended but is not reaped yet still has its line.
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* f = std::fopen(name, "re");
  if (!f) return std::nullopt;
  char line[1024];
  const size_t got = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[got] = '\0';
  const char* p = std::strrchr(line, ')');
  if (!p) return std::nullopt;
  ++p;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 17; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (field >= 14) {
      if (end == p) return std::nullopt;
      ticks += value;
    }
    while (*p && *p != ' ') ++p;
  }
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(per_second);
}

}  // namespace vextrel
