/*
 * Builds and applies the block-copy deltas laid out in the header. make_delta writes the header,
 * indexes the base by a polynomial hash at every 64-byte boundary, then slides the same hash over
 * the target one byte at a time. A match that is verified grows forward into one COPY, and
 * unmatched bytes collect in DeltaWriter until the next COPY or the end turns them into one
 * INSERT. apply_delta checks the base's size and digest, replays the operations through a
 * bounds-checked Reader, and keeps the result only when it matches the recorded size and digest.
 */
#include "testing/delta_format.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <unordered_map>

namespace quaystep::testing {
namespace {

constexpr std::string_view kMagic{"QDELTA1\0", 8};
constexpr std::uint8_t kOpEnd = 0x00, kOpCopy = 0x01, kOpInsert = 0x02;
constexpr std::size_t kBlock = 64;  // shortest run worth a COPY (17 bytes of op)
// Magic, base size, base digest, output size and output digest come to 88 bytes, so a delta at
// least this long always holds a full header.
constexpr std::size_t kHeaderSize = 8 + 8 + 32 + 8 + 32;

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data) {
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

void put_u64(std::string& out, std::uint64_t v) {
  // Little-endian, low byte first: 0x0102 becomes 02 01 and then six zero bytes. Reader::read_u64
  // undoes this by reading from the eighth byte back.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Cursor over the delta; every read checks the remaining length first.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool read_u64(std::uint64_t& v) {
    if (data_.size() < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(data_[i]);
    data_.remove_prefix(8);
    return true;
  }
  // On failure neither out nor the cursor changes, so a short read consumes nothing.
  bool read_bytes(std::size_t n, std::string_view& out) {
    if (data_.size() < n) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view data_;
};

// Polynomial rolling hash over a kBlock window.
constexpr std::uint64_t kPrime = 1099511628211ull;
std::uint64_t block_hash(const char* p) {
  std::uint64_t h = 0;
  // Unsigned arithmetic wraps modulo 2^64. The rolling update in make_delta gives the same value
  // as a fresh hash only because both wrap the same way.
  for (std::size_t i = 0; i < kBlock; ++i) h = h * kPrime + static_cast<std::uint8_t>(p[i]);
  return h;
}
// kPrime to the power kBlock - 1, the weight of the oldest byte in a window, which is taken out
// when the window slides.
std::uint64_t power_of_prime() {
  std::uint64_t p = 1;
  for (std::size_t i = 1; i < kBlock; ++i) p *= kPrime;
  return p;
}

class DeltaWriter {
 public:
  explicit DeltaWriter(std::string& out) : out_(out) {}
  // Literals only collect here. A run of them becomes one INSERT when the next COPY or finish
  // flushes it.
  void literal(char c) { pending_.push_back(c); }
  void copy(std::uint64_t offset, std::uint64_t length) {
    flush();
    out_.push_back(static_cast<char>(kOpCopy));
    put_u64(out_, offset);
    put_u64(out_, length);
  }
  void finish() {
    flush();
    out_.push_back(static_cast<char>(kOpEnd));
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    out_.push_back(static_cast<char>(kOpInsert));
    put_u64(out_, pending_.size());
    out_ += pending_;
    pending_.clear();
  }
  std::string& out_;
  std::string pending_;
};

}  // namespace

std::string make_delta(std::string_view base, std::string_view target) {
  std::string out(kMagic);
  put_u64(out, base.size());
  const Digest base_sha = sha256(base);
  out.append(reinterpret_cast<const char*>(base_sha.data()), base_sha.size());
  put_u64(out, target.size());
  const Digest target_sha = sha256(target);
  out.append(reinterpret_cast<const char*>(target_sha.data()), target_sha.size());

  std::unordered_map<std::uint64_t, std::size_t> index;  // block hash -> base offset
  for (std::size_t off = 0; off + kBlock <= base.size(); off += kBlock) {
    // try_emplace keeps the first offset for a hash, so equal blocks map to their earliest place
    // in the base. Only aligned blocks are indexed, but the target is hashed at every offset, so
    // moved content is still found.
    index.try_emplace(block_hash(base.data() + off), off);
  }
  DeltaWriter writer(out);
  const std::uint64_t top = power_of_prime();
  std::size_t i = 0;
  bool have_hash = false;
  std::uint64_t h = 0;
  while (i + kBlock <= target.size()) {
    if (!have_hash) {
      h = block_hash(target.data() + i);
      have_hash = true;
    }
    auto it = index.find(h);
    // Equal hashes can come from different bytes, so the block is compared byte for byte before
    // any COPY is made.
    if (it != index.end() && std::memcmp(base.data() + it->second, target.data() + i, kBlock) == 0) {
      std::size_t length = kBlock;
      // The match keeps growing past the block while both sides go on matching, so one COPY can
      // span many blocks: an identical 200,000-byte target becomes a single COPY of the whole
      // base.
      while (i + length < target.size() && it->second + length < base.size() &&
             base[it->second + length] == target[i + length]) {
        ++length;
      }
      writer.copy(it->second, length);
      i += length;
      // After a COPY the window starts at a new position, so the hash is computed again instead of
      // rolled.
      have_hash = false;
      continue;
    }
    writer.literal(target[i]);
    // The update drops target[i] and takes in target[i + kBlock]. At the last full window there is
    // no next byte, and the loop ends after this step.
    if (i + kBlock < target.size()) {
      h = (h - static_cast<std::uint8_t>(target[i]) * top) * kPrime +
          static_cast<std::uint8_t>(target[i + kBlock]);
    }
    ++i;
  }
  // Fewer than kBlock bytes remain, and no block can match them, so they go out as literals. A
  // 100-byte target with no match ends as one INSERT of 100 bytes.
  for (; i < target.size(); ++i) writer.literal(target[i]);
  writer.finish();
  return out;
}

std::expected<std::string, std::string> apply_delta(std::string_view base,
                                                    std::string_view delta) {
  // Once the length covers kHeaderSize, the header reads below cannot fail.
  if (delta.size() < kHeaderSize || delta.substr(0, 8) != kMagic) {
    return std::unexpected("not a delta (bad magic)");
  }
  Reader in(delta.substr(8));
  std::uint64_t base_size = 0, out_size = 0;
  std::string_view base_sha, out_sha;
  in.read_u64(base_size);
  in.read_bytes(32, base_sha);
  in.read_u64(out_size);
  in.read_bytes(32, out_sha);
  const Digest actual_base = sha256(base);
  if (base_size != base.size() ||
      std::memcmp(base_sha.data(), actual_base.data(), actual_base.size()) != 0) {
    return std::unexpected("delta was made from another base package");
  }
  std::string out;
  for (;;) {
    std::string_view op;
    if (!in.read_bytes(1, op)) return std::unexpected("delta is truncated");
    const auto code = static_cast<std::uint8_t>(op[0]);
    if (code == kOpEnd) break;
    std::uint64_t a = 0, b = 0;
    if (code == kOpCopy) {
      if (!in.read_u64(a) || !in.read_u64(b)) return std::unexpected("delta is truncated");
      // Written as b > size - a so that a + b is never formed and cannot wrap. a is checked first,
      // so the subtraction cannot underflow.
      if (a > base.size() || b > base.size() - a) return std::unexpected("copy outside the base");
      out.append(base.substr(a, b));
    } else if (code == kOpInsert) {
      std::string_view bytes;
      if (!in.read_u64(a) || !in.read_bytes(a, bytes)) return std::unexpected("delta is truncated");
      out.append(bytes);
    } else {
      return std::unexpected("unknown delta operation");
    }
    // Checked after every operation, so a delta fails as soon as its output passes the declared
    // size.
    if (out.size() > out_size) return std::unexpected("delta produces too many bytes");
  }
  const Digest actual_out = sha256(out);
  // Size and digest are both compared, so a delta that ends early or rebuilds different bytes is
  // refused.
  if (out.size() != out_size ||
      std::memcmp(out_sha.data(), actual_out.data(), actual_out.size()) != 0) {
    return std::unexpected("rebuilt package does not match the delta's digest");
  }
  return out;
}

}  // namespace quaystep::testing
