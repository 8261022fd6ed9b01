/*
 * Makes seeded test content. program_bytes draws letters 'a' to 'p' from a linear congruential
 * sequence, and incompressible_bytes keeps the low byte of each mt19937 output.
 */
#include "testing/bytes.h"

#include <cstdint>
#include <random>

namespace quaystep::testing {

std::string program_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    // Bits 24 to 27 of the state pick the letter.
    c = static_cast<char>((state >> 24) % 16 + 'a');
  }
  return bytes;
}

std::string incompressible_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generate(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generate());
  return bytes;
}

}  // namespace quaystep::testing
