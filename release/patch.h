// release/patch.h
//
// The "patch" operation: rebuilds a full package from a base package and a
// chain of deltas (docs/delta-format.md). Each delta records the SHA256 of the
// package it was made from and the size and SHA256 of the package it yields;
// a delta applied to any other package is refused before anything is written.
// Safe to call from several threads on distinct outputs.
#ifndef RELEASE_PATCH_H_
#define RELEASE_PATCH_H_

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "release/failure.h"

namespace quaystep::release {

// Rebuilds the full package `output` from `base` and `deltas` applied in order.
// Every delta must have been made from the package it is applied to (its
// recorded base SHA256); the result must match the last delta's recorded size
// and SHA256. Writes `output` atomically (temporary file in the same directory,
// flushed, renamed); on failure nothing is left at `output` and the error says
// what failed.
Outcome<void> patch_package(const std::filesystem::path& base,
                            std::span<const std::filesystem::path> deltas,
                            const std::filesystem::path& output);

}  // namespace quaystep::release

#endif  // RELEASE_PATCH_H_
