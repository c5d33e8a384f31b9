/*
 * Works out how many processors a process may use from the text of its cgroup membership list and
 * the quota files under `root`. A line of that list selects the v2 or the v1 reader, which is run
 * on the group's folder and on its ancestors, since a parent's quota binds its children too. The
 * smallest limit found wins and is rounded up to a whole number. A missing file or unusable value
 * counts as no limit at that level, and the search goes on.
 */
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vextrel_platform/processors.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// stod throws for text that starts with no number or is out of range, and it accepts "inf" and
// "nan"; all of these end as nothing.
std::optional<double> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == 0 || !std::isfinite(value)) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Processors from a quota and its period; nothing for no quota (or a value that makes no
// sense).
std::optional<double> processors(const std::optional<double>& quota,
                                 const std::optional<double>& period) {
  // A v1 quota of -1 means unlimited and is dropped here; the check on the period also rules out a
  // division by zero.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

std::optional<double> v2_limit(const fs::path& folder) {
  auto line = first_line(folder / "cpu.max");
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  std::string quota, period;
  // "150000 100000" gives 1.5 processors; "max 100000" has no quota.
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  return processors(number(quota), number(period));
}

std::optional<double> v1_limit(const fs::path& folder) {
  auto quota = first_line(folder / "cpu.cfs_quota_us");
  auto period = first_line(folder / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return processors(number(*quota), number(*period));
}

// `group` ("/a/b") and its ancestors ("/a/b", "/a", "/") under `base`, innermost first.
std::vector<fs::path> group_and_ancestors(const fs::path& base, std::string group) {
  std::vector<fs::path> folders;
  while (!group.empty() && group.back() == '/') group.pop_back();
  for (;;) {
    // The leading slashes must go: `base / "/a"` would discard `base` and yield "/a".
    std::string relative = group;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    folders.push_back(relative.empty() ? base : base / relative);
    const auto slash = group.rfind('/');
    // "/a/b" shrinks to "/a", then to the empty text, which stands for `base` itself and ends the
    // loop.
    if (group.empty() || slash == std::string::npos) break;
    group.erase(slash);
  }
  return folders;
}

bool has_cpu_controller(const std::string& controllers) {
  // Whole names are compared, so "cpu,cpuacct" matches and "cpuset" does not.
  std::istringstream names(controllers);
  for (std::string name; std::getline(names, name, ',');)
    if (name == "cpu") return true;
  return false;
}

}  // namespace

std::optional<int> cgroup_processor_limit(std::string_view self_cgroup, const fs::path& root) {
  std::optional<double> smallest;
  auto take = [&](const std::optional<double>& limit) {
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
  };
  std::istringstream lines{std::string(self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    // "ID:CONTROLLERS:PATH"; the path itself may hold ':'.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    // The v2 hierarchy is listed as "0::/path", with no controllers named.
    if (id == "0" && controllers.empty()) {
      for (const auto& folder : group_and_ancestors(root, group)) take(v2_limit(folder));
    } else if (has_cpu_controller(controllers)) {
      std::error_code ec;
      fs::path base = root / controllers;
      // Controllers mounted together may share a folder named like the list, such as
      // "cpu,cpuacct"; otherwise "cpu" is tried.
      if (!fs::is_directory(base, ec)) base = root / "cpu";
      for (const auto& folder : group_and_ancestors(base, group)) take(v1_limit(folder));
    }
  }
  if (!smallest) return std::nullopt;
  // 1.5 becomes 2 and 0.25 becomes 1. The small subtraction keeps a rounding error just above 2
  // from becoming 3.
  return std::max(1, static_cast<int>(std::ceil(*smallest - 1e-9)));
}

}  // namespace vextrel
