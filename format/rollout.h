// format/rollout.h
//
// Release controls a publisher writes into a feed beside the assets, which
// feed readers that predate them ignore:
//   "Rollout" in a full release's asset object: {"Percent": P} (a whole
//     number 0-100; 0 holds the release back from everyone) or {"Start":
//     "YYYY-MM-DDTHH:MM:SSZ", "Days": D} (a share rising linearly from 0 at
//     Start to everyone D days later; D a whole number 1-3650). Absent: the
//     release is for everyone.
//   "Withdrawn" at the top level: an array of version texts never offered.
// Member names are matched as the feed reader matches them (format/feed.h).
//
// An install takes a staged release when its cohort point, the first 8
// bytes of SHA-256 over staging id, a NUL byte and the version text read as
// a fraction of 2^64, lies below the release's share: each release draws its
// own cohort, and a share that grows keeps everyone it held. Pure functions,
// safe from any thread.
#ifndef FORMAT_ROLLOUT_H_
#define FORMAT_ROLLOUT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quaystep {

inline constexpr std::string_view kRolloutMember = "Rollout";
inline constexpr std::string_view kRolloutPercentMember = "Percent";
inline constexpr std::string_view kRolloutStartMember = "Start";
inline constexpr std::string_view kRolloutDaysMember = "Days";
inline constexpr std::string_view kWithdrawnMember = "Withdrawn";
inline constexpr std::uint64_t kMaxRolloutDays = 3650;

struct Rollout {
  enum class Kind : std::uint8_t {
    Everyone,   // no Rollout member
    Percent,    // `percent` of installs
    Ramp,       // from 0 at `start` (Unix seconds) to everyone `days` later
    Malformed,  // present but not of either form: `problem` says why
  };
  Kind kind = Kind::Everyone;
  std::uint64_t percent = 0;
  std::int64_t start = 0;
  std::uint64_t days = 0;
  std::string problem;
};

// The rollout in `json`, the text of a Rollout member's value as written
// (AssetView::Rollout); empty text is no member. Never fails: what does not
// fit either form is Malformed, which no install takes.
[[nodiscard]] Rollout read_rollout(std::string_view json);

// The versions in `json`, the text of a Withdrawn member's value as written;
// empty text is no member. A value that is not an array of semantic-version
// texts fails with a Json error: a list of pulled releases that cannot be
// read must not let them through.
[[nodiscard]] Result<std::vector<std::string>> read_withdrawn(std::string_view json);

// The install's point for `version`: a fraction of 2^64.
[[nodiscard]] std::uint64_t cohort_point(std::string_view staging_id, std::string_view version);

// Whether an install at `point` takes a release under `rollout` at `now`
// (Unix seconds).
[[nodiscard]] bool rollout_admits(const Rollout& rollout, std::uint64_t point, std::int64_t now);

// The share of installs `rollout` admits at `now`, in percent, for people.
[[nodiscard]] double rollout_percent(const Rollout& rollout, std::int64_t now);

// "everyone", "25 %", "paused (0 %)", "ramp from ... over 7 days (now 42.9 %)",
// "malformed (...): offered to no one".
[[nodiscard]] std::string describe_rollout(const Rollout& rollout, std::int64_t now);

}  // namespace quaystep

#endif  // FORMAT_ROLLOUT_H_
