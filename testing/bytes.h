// testing/bytes.h
//
// Deterministic content for tests that pack, compress or diff: the same
// bytes for the same seed, on every machine.
#ifndef TESTING_BYTES_H_
#define TESTING_BYTES_H_

#include <cstddef>
#include <string>

namespace quaystep::testing {

// Bytes that compress about 2:1 (sixteen letters), like program files in a
// package: a delta of a few changed places in them stays small.
std::string program_bytes(std::size_t size, unsigned seed);

// Bytes that do not compress: payload that makes a delta much smaller than
// its full package.
std::string incompressible_bytes(std::size_t size, unsigned seed);

}  // namespace quaystep::testing

#endif  // TESTING_BYTES_H_
