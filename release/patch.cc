/*
 * Rebuilds a full package by applying a chain of delta packages to a mapped base. Each delta
 * package is mapped, and its stored delta entry is found through the ZIP layout. The recorded base
 * and result checksums are then compared link by link before any output file exists. Each step
 * streams apply_delta's output through a HashingWriter into an AtomicFile beside the output, then
 * maps that file's descriptor as the next step's base; the previous AtomicFile is released only
 * after the new mapping has replaced the old view. Only the last AtomicFile is committed, and on
 * any failure patch_package unlinks whatever sits at the output path.
 */
#include "release/patch.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/misc.h"
#include "release/atomic_file.h"
#include "release/delta.h"
#include "release/mapped_file.h"
#include "release/zip_layout.h"

namespace quaystep::release {
namespace fs = std::filesystem;
namespace {

// Both the most the buffer holds before it is written and the largest single write handed to
// AtomicFile.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

std::string hex(const Sha256& digest) { return to_hex(digest); }

// One delta package, mapped, with its delta stream located inside it.
struct Delta {
  fs::path path;
  MappedFile file;
  std::string_view stream;
  DeltaHeader header;
};

// Maps the whole package and returns the first entry named kDeltaEntryName. The stream view points
// into that mapping, which is why the MappedFile travels in the same Delta as the view.
Outcome<Delta> open_delta(const fs::path& path) {
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto entries = read_zip_layout(file->view());
  if (!entries) return fail_in(path.string() + ": ", entries.error());
  for (const EntryLayout& entry : *entries) {
    if (entry.name != kDeltaEntryName) continue;
    // Stored means method 0 with equal sizes; only then are the entry's bytes at data_offset the
    // delta stream itself, read in place with no decompression.
    if (entry.method != kMethodStored || entry.size != entry.compressed_size) {
      return fail(ErrorKind::InvalidPackage, path.string() + ": the delta entry is not stored");
    }
    const std::string_view stream = file->view().substr(entry.data_offset, entry.size);
    auto header = read_delta_header(stream);
    if (!header) return fail_in(path.string() + ": ", header.error());
    return Delta{path, std::move(*file), stream, std::move(*header)};
  }
  return fail(ErrorKind::InvalidPackage,
              path.string() + ": no " + std::string(kDeltaEntryName) + " entry");
}

// Writes the rebuilt package through a buffer, hashing and counting it.
class HashingWriter {
 public:
  // If EVP_MD_CTX_new fails, md_ stays null and the first put reports the hash failure.
  explicit HashingWriter(AtomicFile& file) : file_(file), md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (md_) EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
    buffer_.reserve(kWriteBuffer);
  }
  // Hashes and counts each piece before buffering it, so digest and written cover every byte
  // passed in. A piece that does not fit beside the buffered bytes first flushes them and is then
  // written directly, keeping byte order. For example, with 900 KiB buffered, a 200 KiB piece
  // flushes the 900 KiB and then writes the 200 KiB unbuffered.
  bool put(std::string_view piece) {
    if (!md_ || EVP_DigestUpdate(md_.get(), piece.data(), piece.size()) != 1) {
      error_ = Failure{ErrorKind::Other, "cannot hash the rebuilt package"};
      return false;
    }
    written_ += piece.size();
    if (buffer_.size() + piece.size() <= kWriteBuffer) {
      buffer_ += piece;
      return true;
    }
    return flush() && write(piece);
  }
  // Clears the buffer even after a failed write, so buffered bytes are never written twice.
  bool flush() {
    const bool ok = write(buffer_);
    buffer_.clear();
    return ok;
  }
  std::uint64_t written() const { return written_; }
  // Finalises the context, so it belongs after all puts and the flush; with no context it returns
  // a zeroed digest.
  Sha256 digest() {
    Sha256 digest{};
    unsigned int length = 0;
    if (md_) EVP_DigestFinal_ex(md_.get(), digest.data(), &length);
    return digest;
  }
  // Why the last put or flush failed.
  const std::optional<Failure>& error() const { return error_; }

 private:
  bool write(std::string_view bytes) {
    // In bounded pieces, so that a kill or a full disk meets the file
    // between writes of known size, and one failed write never loses much.
    while (!bytes.empty()) {
      const std::string_view piece = bytes.substr(0, kWriteBuffer);
      if (auto written = file_.write(piece); !written) {
        error_ = written.error();
        return false;
      }
      bytes.remove_prefix(piece.size());
    }
    return true;
  }
  AtomicFile& file_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::optional<Failure> error_;
};

// Applies one delta to `base` into a new temporary file beside `output`.
Outcome<AtomicFile> rebuild(std::string_view base, const Delta& delta, const fs::path& output) {
  auto file = AtomicFile::create(output);
  if (!file) return std::unexpected(file.error());
  HashingWriter writer(*file);
  // apply_delta stops when the sink returns false; the writer's own failure is preferred then,
  // since it says why the write failed.
  auto applied = apply_delta(base, delta.stream, [&](std::string_view piece) { return writer.put(piece); });
  if (!applied) {
    return fail_in(delta.path.string() + ": ", writer.error().value_or(applied.error()));
  }
  if (!writer.flush()) return std::unexpected(*writer.error());
  // Checked after the flush, so every byte has reached the file; a mismatch drops the temporary
  // along with the returned error.
  if (writer.written() != delta.header.result_size || writer.digest() != delta.header.result_sha256) {
    return fail(
        ErrorKind::ChecksumInvalid,
        delta.path.string() + ": the rebuilt package does not match the delta's size and SHA256");
  }
  return std::move(*file);
}

// Every delta must start from what the one before it yields.
Outcome<void> check_chain(std::string_view base, const fs::path& base_path,
                          const std::vector<Delta>& deltas) {
  // Walks the recorded checksums only, applying nothing. size and sha start as the base's and
  // become each delta's recorded result, while what names that package for the message. For
  // example, with d3 then d2 on v1, d3 records v2 as its base, which is not v1, so the first delta
  // is refused.
  std::uint64_t size = base.size();
  Sha256 sha = sha256_of(base);
  std::string what = "the base package " + base_path.string();
  for (const Delta& delta : deltas) {
    if (delta.header.base_size != size || delta.header.base_sha256 != sha) {
      return fail(ErrorKind::ChecksumInvalid,
                  "delta " + delta.path.string() + " was not made from " + what +
                      " (it needs SHA256 " + hex(delta.header.base_sha256) + ", " +
                      std::to_string(delta.header.base_size) + " bytes; that has " + hex(sha) +
                      ", " + std::to_string(size) + " bytes)");
    }
    size = delta.header.result_size;
    sha = delta.header.result_sha256;
    what = "the result of " + delta.path.string();
  }
  return {};
}

// Every delta is opened and the chain checked before the first file is created, so a broken chain
// creates nothing.
Outcome<void> patch(const fs::path& base_path, std::span<const fs::path> paths,
                    const fs::path& output) {
  // Refusing an empty chain here also guarantees previous holds a file when it is committed.
  if (paths.empty()) return fail(ErrorKind::Other, "no delta given");
  auto base = MappedFile::open(base_path);
  if (!base) return std::unexpected(base.error());
  std::vector<Delta> deltas;
  for (const fs::path& path : paths) {
    auto delta = open_delta(path);
    if (!delta) return std::unexpected(delta.error());
    deltas.push_back(std::move(*delta));
  }
  if (auto chained = check_chain(base->view(), base_path, deltas); !chained) return chained;

  // Each intermediate result lives in an unnamed temporary file, mapped as
  // the next delta's base; only the last one is given the output's name.
  std::optional<AtomicFile> previous;
  MappedFile current = std::move(*base);
  for (const Delta& delta : deltas) {
    auto rebuilt = rebuild(current.view(), delta, output);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    // The rebuilt file is mapped through its descriptor, since it has no name of its own yet.
    auto mapped = MappedFile::map(rebuilt->fd(), output);
    if (!mapped) return std::unexpected(mapped.error());
    // The old view is replaced before the AtomicFile that backs the earlier result is released.
    current = std::move(*mapped);
    previous.reset();
    previous.emplace(std::move(*rebuilt));
  }
  // Only the final rebuilt file receives the output's name.
  return previous->commit();
}

}  // namespace

// Any failure unlinks whatever is at output, including a stale file from an earlier run, so
// nothing is left there.
Outcome<void> patch_package(const fs::path& base, std::span<const fs::path> deltas,
                            const fs::path& output) {
  auto patched = patch(base, deltas, output);
  if (!patched) ::unlink(output.c_str());
  return patched;
}

}  // namespace quaystep::release
