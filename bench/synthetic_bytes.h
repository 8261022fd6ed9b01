// bench/synthetic_bytes.h
//
// Contents for the benchmarks' application trees, each derived from a seed
// alone, so a tree is the same on every machine and every run. Each kind
// compresses about as its real counterpart does under zstd, which is what
// the delta and pack benchmarks are sensitive to. Pure functions; safe from
// any thread.
#ifndef BENCH_SYNTHETIC_BYTES_H_
#define BENCH_SYNTHETIC_BYTES_H_

#include <cstddef>
#include <string>

namespace quaystep::bench {

// Incompressible bytes (images, audio, encrypted data).
std::string noise_bytes(std::size_t size, unsigned seed);

// Program text from a small vocabulary: compresses about 3:1.
std::string source_text_bytes(std::size_t size, unsigned seed);

// x86-64-like machine code: functions of instructions drawn from a table of
// 64 shapes at Zipf-like frequencies, few registers, small immediates and
// 32-bit displacements mostly from a pool of a few hundred. zstd -15 keeps
// about 44 % of it, as it does of a real shared library's text.
std::string machine_code_bytes(std::size_t size, unsigned seed);

// Sorted fixed-size records with small fields (locale and Unicode tables):
// compresses about 3:1.
std::string table_bytes(std::size_t size, unsigned seed);

// Bytes of a font's outline tables: each from 40 values, so compression
// keeps about two thirds.
std::string font_bytes(std::size_t size, unsigned seed);

// A JSON object of `lines` short string members, one per line.
std::string json_lines(std::size_t lines, unsigned seed);

}  // namespace quaystep::bench

#endif  // BENCH_SYNTHETIC_BYTES_H_
