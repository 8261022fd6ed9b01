/*
 * Provides the retry pause hook, uppercase hex encoding, and a one-pass SHA-1 and SHA-256 digest
 * of a file. retry_sleep calls the sleeper installed by set_retry_sleeper when there is one and
 * otherwise really sleeps, which lets tests observe pauses. calculate_sha1_sha256 opens the file,
 * starts both digests, feeds each chunk it reads to both, reports progress through on_read, and
 * stops early once exit_requested() reports the process is ending. A digest library failure is
 * reported as an out-of-memory I/O error.
 */
#include "base/misc.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/exit_gate.h"
#include "base/io.h"

namespace quaystep {
namespace {

// Null means real sleeping; atomic so a test may swap it while other threads retry.
std::atomic<RetrySleeper> g_retry_sleeper{nullptr};

// 64 KiB: large enough that the digests, not the system calls, set the pace.
constexpr std::size_t kDigestChunk = 65536;


// Neither step can fail with a built-in digest short of memory exhaustion;
// that case is reported as an I/O error rather than a wrong digest.
bool start_digest(const MdCtx& ctx, const EVP_MD* md) {
  // A context whose allocation failed is rejected here too.
  return ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
}

bool finish_digest(EVP_MD_CTX* ctx, std::string& hex) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return false;
  // length is the digest size in bytes: 20 for SHA-1 and 32 for SHA-256, giving 40 and 64 hex
  // characters.
  hex = to_hex(std::span<const std::uint8_t>(digest, length));
  return true;
}

Error digest_failure() { return Error::io(IoError::from_os(ENOMEM)); }

}  // namespace

void set_retry_sleeper(RetrySleeper sleeper) { g_retry_sleeper.store(sleeper); }

void retry_sleep(std::chrono::milliseconds pause) {
  if (RetrySleeper sleeper = g_retry_sleeper.load()) {
    sleeper(pause);
    return;
  }
  std::this_thread::sleep_for(pause);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High nibble first: byte 0x3F gives '3' then 'F'.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

Result<std::pair<std::string, std::string>> calculate_sha1_sha256(
    const std::filesystem::path& path, const std::function<void(std::uint64_t bytes)>& on_read) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // last_os_error reads errno straight after the failed open, before any other call can change it.
  if (fd < 0) return fail(Error::io(IoError::last_os_error()));
  const UniqueFd closer(fd);

  // The first owner's guard covers the library's set-up too.
  const MdCtx sha1([] {
    init_crypto_once();
    return EVP_MD_CTX_new();
  });
  const MdCtx sha256([] { return EVP_MD_CTX_new(); });
  // Both are started before any read, so an empty file still yields the digests of no input.
  if (!start_digest(sha1, EVP_sha1()) || !start_digest(sha256, EVP_sha256())) {
    return fail(digest_failure());
  }

  // On the heap: worker threads may run on small stacks.
  const auto chunk = std::make_unique<std::uint8_t[]>(kDigestChunk);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.get(), kDigestChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(IoError::last_os_error()));
    }
    if (got == 0) break;
    // Checked after each non-empty read, so a long file stops within one chunk of the request; an
    // empty file never reaches it.
    if (exit_requested()) {
      return fail(Error::io(IoError::custom(IoKind::Interrupted, "the process is ending")));
    }
    const auto size = static_cast<std::size_t>(got);
    if (EVP_DigestUpdate(sha1.get(), chunk.get(), size) != 1 ||
        EVP_DigestUpdate(sha256.get(), chunk.get(), size) != 1) {
      return fail(digest_failure());
    }
    // Receives the size of this chunk, not a running total.
    if (on_read) on_read(size);
  }

  std::pair<std::string, std::string> digests;
  if (!finish_digest(sha1.get(), digests.first) || !finish_digest(sha256.get(), digests.second)) {
    return fail(digest_failure());
  }
  return digests;
}

void init_crypto_once() {
  static std::once_flag once;
  // OPENSSL_INIT_NO_ATEXIT keeps the library from registering its own clean-up at process exit.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace quaystep
