/*
 * Checks the processor-count helpers. Cgroup v2 cpu.max text and v1 CFS quota/period pairs become
 * whole processors, rounded up, with no value for unlimited or unreadable input. Cgroup lines are
 * matched by controller to find the v2 or v1 cpu path. The live usable count must stay within this
 * thread's affinity mask.
 */
#include "bridge/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace quaystep {
namespace {

struct QuotaCase {
  const char* text;
  std::optional<unsigned> processors;
};

TEST(Processors, CpuMaxRoundsUp) {
  // Quota divided by period, rounded up: 150000/100000 is 1.5, giving 2; "max" means no limit, so
  // no value.
  const QuotaCase cases[] = {
      {"max 100000\n", std::nullopt},
      {"100000 100000\n", 1u},
      {"150000 100000\n", 2u},
      {"200000 100000", 2u},
      {"1000 100000\n", 1u},  // a sliver of a processor is still one
      {"250000", 3u},         // period defaults to 100000
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cpu_max(c.text), c.processors);
  }
}

TEST(Processors, CfsQuotaPair) {
  // A quota of -1 is no limit; 300001/100000 is just over 3, so 4; a zero period gives no value
  // rather than dividing by it.
  EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("50000\n", "100000\n"), 1u);
  EXPECT_EQ(parse_cfs_quota("300001\n", "100000\n"), 4u);
  EXPECT_EQ(parse_cfs_quota("100000", "0"), std::nullopt);
}

TEST(Processors, CgroupPaths) {
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(cgroup_v2_path("4:cpu,cpuacct:/a\n"), std::nullopt);
  // Only the line whose controller list includes "cpu" yields a v1 path; the memory line and the
  // v2 "0::/" line are passed over.
  const char* v1 = "12:memory:/m\n4:cpu,cpuacct:/docker/abc\n0::/\n";
  EXPECT_EQ(cgroup_v1_cpu_path(v1), "/docker/abc");
  EXPECT_EQ(cgroup_v1_cpu_path("3:cpuset:/x\n"), std::nullopt);  // cpuset is not cpu
}

TEST(Processors, UsableIsWithinTheAffinitySet) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The mask holds the processors this process may run on, which bounds the usable count from
  // above.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned usable = usable_processors();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace quaystep
