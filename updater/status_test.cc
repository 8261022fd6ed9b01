#include "updater/status.h"

#include <gtest/gtest.h>

namespace quaystep::updater {
namespace {

// The statuses docs/updater.md promises for each way a run can fail;
// scripts and the restarted application test for these numbers.
TEST(ExitStatus, EachFailureKindEndsWithItsDocumentedStatus) {
  struct Case {
    FailureKind kind;
    int status;
  };
  const Case cases[] = {
      {FailureKind::CommandLine, 1},   {FailureKind::PackageUnreadable, 2},
      {FailureKind::PackageInvalid, 2}, {FailureKind::RootUnusable, 3},
      {FailureKind::WriteFailed, 4},   {FailureKind::StartFailed, 5},
      {FailureKind::RebuildFailed, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(exit_status_for(c.kind), c.status);
    EXPECT_EQ(exit_status_of(std::unexpected(Failure{c.kind, "why"})), c.status);
  }
  EXPECT_EQ(exit_status_of({}), kApplied);
}

}  // namespace
}  // namespace quaystep::updater
