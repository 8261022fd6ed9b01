/*
 * Works out how many processors the process may use. It takes the affinity set size, or the online
 * count when that is unavailable, and lowers it to the smallest CPU quota on the process's control
 * group or any ancestor, rounded up and never below 1. cgroup_quota takes the group path from
 * /proc/self/cgroup and the hierarchy's mount from /proc/self/mountinfo. It then reads the limit
 * files in each directory from the group up to the mount, trying v2 before v1. Unreadable files or
 * malformed values give no quota rather than an error.
 */
#include "bridge/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace quaystep {

namespace {

// Only spaces and newlines are removed, which covers the trailing newline of the limit files.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::optional<long long> parse_integer(std::string_view text) {
  text = trim(text);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be a number: "12x" and "" fail, while "-1" parses and is rejected
  // later as a non-positive quota.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives (150000 + 99999) / 100000 = 2, and 50000 over 100000 gives
  // 1.
  const long long whole = (quota + period - 1) / period;  // a partial processor counts
  return static_cast<unsigned>(std::max(1LL, whole));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps empty parts: "a,,b" gives three, and text ending in the separator gives an empty last
// part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Mount point and mount root of the first mount whose file-system type is
// `fs_type` and, when `option` is given, whose super options name it.
std::optional<std::pair<std::string, std::string>> find_mount(std::string_view fs_type,
                                                              std::string_view option) {
  std::optional<std::string> mountinfo = read_file("/proc/self/mountinfo");
  if (!mountinfo) return std::nullopt;
  for (std::string_view line : split(*mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - type source super
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3 || tail[0] != fs_type) continue;
    if (!option.empty()) {
      const std::vector<std::string_view> options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), option) == options.end()) continue;
    }
    // For "36 25 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", head[3] is the root "/", head[4]
    // is the mount point and tail[2] holds the super options.
    return std::make_pair(std::string(head[4]), std::string(head[3]));
  }
  return std::nullopt;
}

// The group path relative to the mount, then each ancestor up to the mount.
std::vector<std::string> group_directories(const std::string& mount_point,
                                           const std::string& mount_root, std::string group) {
  // The group path is made relative to a non-root mount root, since the directories lie under the
  // mount point.
  if (mount_root != "/" && group.starts_with(mount_root)) group.erase(0, mount_root.size());
  std::vector<std::string> directories;
  // For mount point /sys/fs/cgroup and group "/a/b" this yields /sys/fs/cgroup/a/b,
  // /sys/fs/cgroup/a and /sys/fs/cgroup, stopping once the group is empty.
  for (;;) {
    directories.push_back(mount_point + group);
    const std::size_t slash = group.find_last_of('/');
    if (group.empty() || slash == std::string::npos) break;
    group.erase(slash);
  }
  return directories;
}

std::optional<unsigned> cgroup_quota() {
  std::optional<std::string> proc_cgroup = read_file("/proc/self/cgroup");
  if (!proc_cgroup) return std::nullopt;
  std::optional<unsigned> lowest;
  // Any ancestor's limit binds the process, so the smallest quota along the path wins.
  auto lower = [&](std::optional<unsigned> quota) {
    if (quota && (!lowest || *quota < *lowest)) lowest = quota;
  };
  if (std::optional<std::string> group = cgroup_v2_path(*proc_cgroup)) {
    if (auto mount = find_mount("cgroup2", "")) {
      for (const std::string& directory : group_directories(mount->first, mount->second, *group)) {
        if (auto text = read_file(directory + "/cpu.max")) lower(parse_cpu_max(*text));
      }
      // v1 is read only when v2 gave no quota, including when every v2 limit file is missing or
      // says "max".
      if (lowest) return lowest;
    }
  }
  if (std::optional<std::string> group = cgroup_v1_cpu_path(*proc_cgroup)) {
    if (auto mount = find_mount("cgroup", "cpu")) {
      for (const std::string& directory : group_directories(mount->first, mount->second, *group)) {
        auto quota = read_file(directory + "/cpu.cfs_quota_us");
        auto period = read_file(directory + "/cpu.cfs_period_us");
        if (quota && period) lower(parse_cfs_quota(*quota, *period));
      }
    }
  }
  return lowest;
}

}  // namespace

std::optional<unsigned> parse_cpu_max(std::string_view text) {
  const std::vector<std::string_view> fields = split(trim(text), ' ');
  // "max" means no limit; a lone quota is taken over a period of 100000.
  if (fields.empty() || fields[0] == "max") return std::nullopt;
  std::optional<long long> quota = parse_integer(fields[0]);
  std::optional<long long> period = fields.size() > 1 ? parse_integer(fields[1]) : 100000;
  if (!quota || !period) return std::nullopt;
  return quota_processors(*quota, *period);
}

std::optional<unsigned> parse_cfs_quota(std::string_view quota, std::string_view period) {
  std::optional<long long> q = parse_integer(quota);
  std::optional<long long> p = parse_integer(period);
  if (!q || !p) return std::nullopt;
  return quota_processors(*q, *p);
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_cgroup) {
  for (std::string_view line : split(proc_cgroup, '\n')) {
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<std::string> cgroup_v1_cpu_path(std::string_view proc_cgroup) {
  for (std::string_view line : split(proc_cgroup, '\n')) {
    const std::vector<std::string_view> fields = split(line, ':');
    // The v2 line "0::/..." has no controller list and is skipped.
    if (fields.size() < 3 || fields[1].empty()) continue;
    const std::vector<std::string_view> controllers = split(fields[1], ',');
    if (std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end()) continue;
    // The path starts after the second colon, found by length rather than taken as fields[2], so
    // colons inside the path survive: "4:cpu,cpuacct:/a" gives 1 + 11 + 2 = 14 and "/a".
    const std::size_t path_start = fields[0].size() + fields[1].size() + 2;
    return std::string(line.substr(path_start));
  }
  return std::nullopt;
}

unsigned usable_processors() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  // A failed affinity call or an empty set falls back to the online count, and to 1 if that is
  // unavailable too.
  if (count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  // The quota can only lower the count, never raise it above the affinity set.
  if (std::optional<unsigned> quota = cgroup_quota(); quota && *quota < count) count = *quota;
  return std::max(1u, count);
}

}  // namespace quaystep
