/*
 * Places an install in a staged rollout and reports rollouts to people. cohort_point hashes the
 * staging id and version into a 64-bit point, and rollout_admits compares that point with the
 * share a Rollout grants at a given time. rollout_percent and describe_rollout give the same share
 * as a number and as text.
 */
#include "format/rollout.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "format/freshness.h"
#include "format/signature.h"

namespace quaystep {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::string percent_text(double percent) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %%", percent);
  return buffer;
}

}  // namespace

std::uint64_t cohort_point(std::string_view staging_id, std::string_view version) {
  std::string input;
  input.reserve(staging_id.size() + 1 + version.size());
  // The NUL between the two parts keeps pairs such as "ab" with "c" and "a" with "bc" from hashing
  // the same input.
  input.append(staging_id).push_back('\0');
  input.append(version);
  const std::string digest = sha256_hex(input);
  // Without a digest the install stands outside every partial rollout.
  if (digest.size() < 16) return UINT64_MAX;
  std::uint64_t point = 0;
  // The first 16 hex digits are the digest's first 8 bytes, read big-endian; (c | 0x20) lowers 'A'
  // to 'F', so either letter case gives the same point.
  for (char c : std::string_view(digest).substr(0, 16)) {
    const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    point = point << 4 | static_cast<std::uint64_t>(nibble);
  }
  return point;
}

bool rollout_admits(const Rollout& rollout, std::uint64_t point, std::int64_t now) {
  using u128 = unsigned __int128;
  switch (rollout.kind) {
    case Rollout::Kind::Everyone: return true;
    case Rollout::Kind::Malformed: return false;
    // The 128-bit product keeps point * 100 from overflowing; at 25 every point below 2^62 is
    // admitted, and at 100 every point is.
    case Rollout::Kind::Percent:
      // point / 2^64 < percent / 100, in integers.
      return static_cast<u128>(point) * 100 < static_cast<u128>(rollout.percent) << 64;
    case Rollout::Kind::Ramp: {
      // Up to and including start no one is admitted, matching the 0 that rollout_percent gives
      // there.
      if (now <= rollout.start) return false;
      const auto total = static_cast<std::uint64_t>(rollout.days) * kSecondsPerDay;
      const auto elapsed = static_cast<std::uint64_t>(now - rollout.start);
      if (elapsed >= total) return true;
      // Between start and the end the share is elapsed / total: 10 days is 864000 seconds, so one
      // day in admits points below 2^64 / 10.
      return static_cast<u128>(point) * total < static_cast<u128>(elapsed) << 64;
    }
  }
  return false;
}

double rollout_percent(const Rollout& rollout, std::int64_t now) {
  switch (rollout.kind) {
    case Rollout::Kind::Everyone: return 100;
    case Rollout::Kind::Malformed: return 0;
    case Rollout::Kind::Percent: return static_cast<double>(rollout.percent);
    case Rollout::Kind::Ramp: {
      if (now <= rollout.start) return 0;
      const double total = static_cast<double>(rollout.days) * kSecondsPerDay;
      const double elapsed = static_cast<double>(now - rollout.start);
      return elapsed >= total ? 100 : 100 * elapsed / total;
    }
  }
  return 0;
}

std::string describe_rollout(const Rollout& rollout, std::int64_t now) {
  switch (rollout.kind) {
    case Rollout::Kind::Everyone: return "everyone";
    case Rollout::Kind::Malformed:
      return "malformed (" + rollout.problem + "): offered to no one";
    case Rollout::Kind::Percent:
      if (rollout.percent == 0) return "paused (0 %)";
      return std::to_string(rollout.percent) + " %";
    case Rollout::Kind::Ramp:
      return "ramp from " + format_utc(rollout.start) + " over " + std::to_string(rollout.days) +
             " days (now " + percent_text(rollout_percent(rollout, now)) + ")";
  }
  return "";
}

}  // namespace quaystep
