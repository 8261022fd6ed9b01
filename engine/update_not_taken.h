// engine/update_not_taken.h
//
// The record of a package that did not take. A package the updater
// installed but whose restarted application still reports the old version
// (its AppImage says so in usr/bin/sq.version), or one the updater refused
// as unusable, would be applied again on every start, and again at every
// call that applies the update. Its file name, size and SHA256 are kept in
// the packages directory, and exactly that file is not handed to the
// updater again; any other package is applied as usual.
#ifndef ENGINE_UPDATE_NOT_TAKEN_H_
#define ENGINE_UPDATE_NOT_TAKEN_H_

#include <filesystem>

#include "engine/locator.h"

namespace quaystep {

// Records `package` (a file in the packages directory) as one that did not
// take, replacing an earlier record. A record that cannot be written is
// logged as a warning: a later start may then apply the package again.
void record_update_not_taken(const QuaystepLocator& locator, const std::filesystem::path& package);

// Whether `package` is the very file the record names (same name, size and
// SHA256).
bool is_update_not_taken(const QuaystepLocator& locator, const std::filesystem::path& package);

}  // namespace quaystep

#endif  // ENGINE_UPDATE_NOT_TAKEN_H_
