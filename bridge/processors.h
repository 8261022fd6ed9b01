// bridge/processors.h
//
// How many processors this process may use: the size of its affinity set
// (online processors when that cannot be read), lowered to its control
// group's processor quota rounded up (cgroup v2 cpu.max, or the v1 CFS
// quota and period) along the whole cgroup path, never below 1. The parsers
// are pure so they can be checked on file contents. Safe from any thread.
#ifndef BRIDGE_PROCESSORS_H_
#define BRIDGE_PROCESSORS_H_

#include <optional>
#include <string>
#include <string_view>

namespace quaystep {

unsigned usable_processors();

// "max 100000" gives nothing; "150000 100000" gives 2.
std::optional<unsigned> parse_cpu_max(std::string_view text);
// The v1 pair: quota "-1" gives nothing; "50000" over "100000" gives 1.
std::optional<unsigned> parse_cfs_quota(std::string_view quota, std::string_view period);

// The group path of the v2 hierarchy ("0::/path") or of the v1 hierarchy
// holding the "cpu" controller, from /proc/self/cgroup text.
std::optional<std::string> cgroup_v2_path(std::string_view proc_cgroup);
std::optional<std::string> cgroup_v1_cpu_path(std::string_view proc_cgroup);

}  // namespace quaystep

#endif  // BRIDGE_PROCESSORS_H_
