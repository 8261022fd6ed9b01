// format/semver.h
//
// Semantic versions (semver.org 2.0.0): strict parsing, display, and the one
// version order the engine uses everywhere. That order is semantic-version
// precedence with build metadata as a final tie-break, so it is total and
// agrees with equality: two versions compare equal only when major, minor,
// patch, pre-release text and build text are all the same. Version is a
// plain value; the functions are pure and safe from any thread.
#ifndef FORMAT_SEMVER_H_
#define FORMAT_SEMVER_H_

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quaystep {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Pre-release and build metadata as written, without the leading '-' or
  // '+'; empty when absent (a present one is never empty).
  std::string pre;
  std::string build;

  // The dot-separated identifiers; views into `pre` / `build`, stale once
  // those change.
  std::vector<std::string_view> pre_identifiers() const;
  std::vector<std::string_view> build_identifiers() const;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Parses "major.minor.patch[-pre][+build]" with nothing around it. Refuses a
// leading "v", missing parts, leading zeros in numeric parts and numeric
// pre-release identifiers, empty identifiers, characters outside
// [0-9A-Za-z-] in identifiers, and numbers beyond 64 bits. The error is a
// short lowercase description.
[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

// Reads a plain "major.minor.patch" (no pre-release or build metadata), the
// form of nearly every release, into the numbers of `version` as
// parse_version would, at a fraction of its cost; `pre` and `build` are left
// as they are. False for any other text, valid or not, with the numbers in
// any state.
bool parse_plain_version(std::string_view text, Version& version);

// True when parse_version(text) would fail or give a version below
// `version`, told from the leading numbers of `text` alone: the first that
// differs from `version`'s is lower. False when that cannot be told so (then
// parse it). Cheaper than a parse, which a scan of thousands of older
// releases need not make.
bool is_core_below(std::string_view text, const Version& version);

// parse_version with its failure as an Error of kind Semver.
[[nodiscard]] Result<Version> parse_version_or_error(std::string_view text);

// "1.2.3-beta.1+build.5": the form parse_version reads back unchanged.
std::string to_string(const Version& version);

}  // namespace quaystep

#endif  // FORMAT_SEMVER_H_
