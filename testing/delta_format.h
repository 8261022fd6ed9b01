// testing/delta_format.h
//
// The binary delta format of our stand-in updater and developer tool. A
// delta turns the exact bytes of one full package into the exact bytes of
// the next, so a rebuilt package verifies against the feed's digests.
//
// Layout, little-endian, unpadded:
//   magic      8 bytes  "QDELTA1\0"
//   base_size  u64      length of the package the delta starts from
//   base_sha   32 bytes SHA-256 of that package
//   out_size   u64      length of the package the delta produces
//   out_sha    32 bytes SHA-256 of the produced package
//   ops        until END:
//     0x01 COPY    u64 offset, u64 length   bytes taken from the base
//     0x02 INSERT  u64 length, then bytes   literal bytes
//     0x00 END
// A delta package is a ZIP holding a ".nuspec" manifest and this stream as
// the entry "delta.qdelta". Pure functions; safe from any thread.
#ifndef TESTING_DELTA_FORMAT_H_
#define TESTING_DELTA_FORMAT_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quaystep::testing {

inline constexpr std::string_view kDeltaEntryName = "delta.qdelta";

// Builds a delta from `base` to `target`: long runs shared with the base
// (unchanged ZIP entries, even when moved) become COPY operations.
std::string make_delta(std::string_view base, std::string_view target);

// Rebuilds the target from `base` and `delta`. Fails with a short message
// when the delta is malformed, starts from another base, or its result does
// not match the recorded size and digest.
std::expected<std::string, std::string> apply_delta(std::string_view base,
                                                    std::string_view delta);

}  // namespace quaystep::testing

#endif  // TESTING_DELTA_FORMAT_H_
