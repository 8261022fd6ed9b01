/*
 * Turns each failure kind into an exit status through a table whose position equals the kind's
 * underlying value, so a lookup is a plain index. A compile-time check keeps the positions and the
 * table's length in step with the enum, and a success maps to kApplied.
 */
#include "updater/status.h"

#include <array>
#include <utility>

namespace quaystep::updater {
namespace {

struct KindStatus {
  FailureKind kind;
  ExitStatus status;
};

// Indexed by kind; the static_assert below keeps the two in step.
constexpr std::array kStatusOfKind{
    KindStatus{FailureKind::CommandLine, kUsage},
    KindStatus{FailureKind::PackageUnreadable, kPackageUnusable},
    KindStatus{FailureKind::PackageInvalid, kPackageUnusable},
    KindStatus{FailureKind::RootUnusable, kRootNotReplaceable},
    KindStatus{FailureKind::WriteFailed, kInstallFailed},
    KindStatus{FailureKind::StartFailed, kRestartFailed},
    KindStatus{FailureKind::RebuildFailed, kPatchFailed},
};

constexpr bool indexed_by_kind() {
  for (std::size_t i = 0; i < kStatusOfKind.size(); ++i) {
    if (std::to_underlying(kStatusOfKind[i].kind) != i) return false;
  }
  return true;
}
// The size test catches a kind appended after RebuildFailed without a row.
static_assert(indexed_by_kind() &&
              kStatusOfKind.size() == std::to_underlying(FailureKind::RebuildFailed) + 1);

}  // namespace

ExitStatus exit_status_for(FailureKind kind) {
  // The kind must be a declared enumerator; the index is not checked.
  return kStatusOfKind[std::to_underlying(kind)].status;
}

ExitStatus exit_status_of(const std::expected<void, Failure>& outcome) {
  return outcome ? kApplied : exit_status_for(outcome.error().kind);
}

}  // namespace quaystep::updater
