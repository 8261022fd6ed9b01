// engine/withdrawn_record.h
//
// The versions the channel's feed withdrew, as the last check saw them,
// kept in the packages directory (".withdrawn", one version a line), so
// that applying a package already downloaded refuses a version pulled after
// it was fetched even when the check could not remove its file. Read only
// when it is a regular file of ours, bounded; replaced by a rename. Calls
// block; safe from any thread.
#ifndef ENGINE_WITHDRAWN_RECORD_H_
#define ENGINE_WITHDRAWN_RECORD_H_

#include <string>
#include <string_view>
#include <vector>

#include "engine/locator.h"

namespace quaystep {

// Replaces the record with `versions`; none removes it. A record that
// cannot be written is logged as a warning.
void record_withdrawn_versions(const QuaystepLocator& locator,
                               const std::vector<std::string>& versions);

// Whether the record lists `version` (semantic-version text).
bool is_recorded_withdrawn(const QuaystepLocator& locator, std::string_view version);

}  // namespace quaystep

#endif  // ENGINE_WITHDRAWN_RECORD_H_
