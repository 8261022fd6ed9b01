// Fetching the release feed, and proving it when the install holds trusted
// keys: signature, identity, freshness and digests, in that order, before
// anything of the feed is used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <system_error>
#include <utility>

#include "engine/download.h"
#include "engine/feed_copy.h"
#include "format/feed.h"
#include "format/freshness.h"
#include "base/log.h"
#include "engine/manager.h"
#include "format/signature.h"
#include "base/text.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quaystep::manager";
constexpr std::size_t kKeyFileMaxBytes = 64 * 1024;

Error rejected(const std::string& why) { return Error::other("Release feed rejected: " + why); }

Error key_file_unreadable(const fs::path& path, const std::string& why) {
  return rejected("the trusted key file " + display_path(path) + " cannot be read" + why);
}

// The text of the key file open at `fd`, which lstat found at `path`.
Result<std::string> read_key_file(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return fail(key_file_unreadable(path, ": " + IoError::last_os_error().to_string()));
  }
  if (S_ISDIR(status.st_mode)) return fail(key_file_unreadable(path, ": it is a directory"));
  if (!S_ISREG(status.st_mode)) {
    return fail(key_file_unreadable(path, ": it is not a regular file"));
  }
  // One byte past the limit tells a file that grew since fstat.
  std::string text(kKeyFileMaxBytes + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd, text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return fail(key_file_unreadable(path, ": " + IoError::last_os_error().to_string()));
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > kKeyFileMaxBytes) return fail(key_file_unreadable(path, " (too large)"));
  text.resize(length);
  return text;
}

// The install's trusted keys; nullopt only when nothing at all is at the key
// file's name (lstat says so), which means feeds are taken as they come.
// Anything else that does not give usable keys refuses every feed: a link
// that leads nowhere, a directory, a file that cannot be read or holds no
// key. A damaged install must not fall back to believing any server. A
// symbolic link to a regular file is followed.
Result<std::optional<std::vector<PublicKey>>> load_trusted_keys(const fs::path& bin_dir) {
  const fs::path path = bin_dir / kTrustedKeysFileName;
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(key_file_unreadable(path, ": " + IoError::last_os_error().to_string()));
  }
  // Non-blocking: a FIFO put there must not hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const std::string error = IoError::last_os_error().to_string();
    return fail(key_file_unreadable(
        path, S_ISLNK(link_status.st_mode)
                  ? ": it is a symbolic link to nothing that can be opened: " + error
                  : ": " + error));
  }
  Result<std::string> text = read_key_file(fd, path);
  ::close(fd);
  if (!text) return fail(std::move(text.error()));
  auto keys = parse_public_keys(*text);
  if (!keys) {
    return fail(rejected("the trusted key file " + display_path(path) + " is malformed: " +
                         keys.error()));
  }
  return std::move(*keys);
}

// The trusted keys that signed `bytes` by some line of the signature file
// `text`, in line order, each once. Lines by keys the install does not hold
// are passed over: they are the other half of a key rotation. A line by a
// trusted key that does not verify fails the feed only when no other line
// proves it.
Result<std::vector<const PublicKey*>> verify(std::string_view bytes, std::string_view text,
                                             const std::vector<PublicKey>& keys) {
  auto signatures = parse_signatures(text);
  if (!signatures) return fail(rejected("its signature is malformed: " + signatures.error()));
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const PublicKey& key : keys) ids.push_back(key_id(key));

  std::vector<const PublicKey*> signers;
  std::vector<std::string> unknown;     // ids of lines by keys not held
  std::vector<std::string> mismatched;  // ids of lines by held keys that do not verify
  for (const FeedSignature& signature : *signatures) {
    bool known = false;
    bool verified = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (ids[i] != signature.key_id) continue;
      known = true;
      if (!verify_signature(bytes, signature, keys[i])) continue;
      verified = true;
      if (std::ranges::find(signers, &keys[i]) == signers.end()) signers.push_back(&keys[i]);
    }
    std::vector<std::string>& list = !known ? unknown : mismatched;
    if (!verified && std::ranges::find(list, signature.key_id) == list.end()) {
      list.push_back(signature.key_id);
    }
  }
  if (!signers.empty()) {
    for (const std::string& id : mismatched) {
      QLOG_WARN(kTarget, "The release feed's signature by key " + id +
                             " does not match its contents; another key's proves it.");
    }
    return signers;
  }
  if (!mismatched.empty()) {
    return fail(rejected("its signature by key " + mismatched.front() +
                         " does not match its contents"));
  }
  if (unknown.size() == 1) {
    return fail(rejected("it is signed by key " + unknown.front() +
                         ", which this install does not trust"));
  }
  std::string list;
  for (const std::string& id : unknown) list += (list.empty() ? "" : ", ") + id;
  return fail(rejected("it is signed by keys " + list + ", none of which this install trusts"));
}

std::string fetch_failure(const Error& error) {
  const NetworkError* network = error.network_error();
  // A server that signs nothing answers 404: say what is missing.
  const bool missing = network != nullptr && network->kind == NetworkError::Kind::Http &&
                       network->http_status == 404;
  return error.to_string() + (missing ? " (publish it with \"quaystep sign\")" : "");
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One signer's standing against the serials accepted under its key.
struct SignerRecord {
  const PublicKey* key = nullptr;
  fs::path path;
  std::optional<AcceptedFeed> own;      // its own record
  std::optional<AcceptedFeed> current;  // what the feed is tested against
};

// Where proving a feed failed: its signature, the reading of its
// contents, or what it claims (identity, freshness, digests). A kept copy
// that fails at the first two is damaged and fetched again in full; what a
// feed claims is the server's word, whether it came now or before.
enum class Stage : std::uint8_t { Signature, Content, Claims };

struct Refusal {
  Error error;
  Stage stage;
};

// `bytes` proven by `signature` under `keys` for `app` on `channel`, its
// serial recorded per key in `packages`; or why not.
std::expected<CheckedFeed, Refusal> prove(std::string_view bytes, std::string_view signature,
                                          const std::vector<PublicKey>& keys,
                                          const Manifest& app, std::string_view channel,
                                          const fs::path& packages) {
  const auto refuse = [](Error error, Stage stage) {
    return std::unexpected(Refusal{std::move(error), stage});
  };
  Result<std::vector<const PublicKey*>> signers = verify(bytes, signature, keys);
  if (!signers) return refuse(std::move(signers.error()), Stage::Signature);

  Result<QuaystepAssetFeed> feed = read_feed(bytes);
  if (!feed) return refuse(std::move(feed.error()), Stage::Content);
  auto claims = read_signed_feed_claims(bytes);
  if (!claims) return refuse(rejected(claims.error()), Stage::Content);
  if (auto problem = identity_problem(*claims, app.id, channel)) {
    return refuse(rejected(*problem), Stage::Claims);
  }
  const FeedFreshness& freshness = claims->freshness;
  const std::int64_t now = unix_now();
  // Missing members and expiry first: they are the same whichever key
  // signed.
  if (auto problem = freshness_problem(freshness, "", std::nullopt, now)) {
    return refuse(rejected(*problem), Stage::Claims);
  }

  // Each key keeps its own serials, so that a key dropped from the key file
  // takes its serials with it (a stolen key's huge one included). Every key
  // that proved the feed must not have accepted a newer one (or this serial
  // with other bytes): a feed signed by the old and the new key during a
  // rotation, replayed once the new key alone has signed a newer one, is
  // refused by the new key's record.
  const std::string digest = sha256_hex(bytes);
  const fs::path legacy_path = accepted_feed_path(packages, channel);
  const std::optional<AcceptedFeed> legacy = read_accepted_feed(legacy_path);
  std::vector<SignerRecord> passed;
  for (const PublicKey* key : *signers) {
    SignerRecord record{key, key_accepted_feed_path(packages, channel, key_id(*key)), {}, {}};
    record.own = read_accepted_feed(record.path);
    record.current = record.own ? record.own : legacy;
    if (auto problem = freshness_problem(freshness, digest, record.current, now)) {
      return refuse(rejected(*problem), Stage::Claims);
    }
    passed.push_back(std::move(record));
  }
  for (const QuaystepAsset& asset : feed->Assets) {
    if (!is_sha256_hex(asset.SHA256)) {
      return refuse(rejected("asset " + debug_quote(asset.FileName) +
                             " carries no SHA256 digest (64 hex digits)"),
                    Stage::Claims);
    }
  }

  // A record that cannot be written only weakens the next check's replay
  // test; this feed is proven all the same.
  bool all_recorded = true;
  for (const SignerRecord& record : passed) {
    if (record.own && record.own->serial >= *freshness.serial) continue;
    Result<void> written = write_accepted_feed(record.path, {*freshness.serial, digest});
    if (!written) {
      all_recorded = false;
      QLOG_WARN(kTarget, "Couldn't record the accepted feed serial in " +
                             debug_quote_path(record.path) + ": " + written.error().to_string());
    }
  }
  // The channel's record from before per-key records goes to every trusted
  // key that has none of its own yet (the keys that proved this feed have
  // just been recorded), so that no key starts afresh below it; then it
  // would only hold back keys to come.
  if (legacy) {
    for (const PublicKey& key : keys) {
      const fs::path path = key_accepted_feed_path(packages, channel, key_id(key));
      if (read_accepted_feed(path)) continue;
      Result<void> written = write_accepted_feed(path, *legacy);
      if (!written) {
        all_recorded = false;
        QLOG_WARN(kTarget, "Couldn't carry the accepted feed serial over to " +
                               debug_quote_path(path) + ": " + written.error().to_string());
      }
    }
  }
  if (legacy && all_recorded) {
    std::error_code ec;
    fs::remove(legacy_path, ec);
  }

  const PublicKey& signer = *passed.front().key;
  return CheckedFeed{std::move(*feed),
                     FeedTrust{key_id(signer), signer.comment, *freshness.expires,
                               *freshness.serial},
                     std::string(bytes)};
}

CheckedFeed log_trust(CheckedFeed checked) {
  const FeedTrust& trust = *checked.trust;
  QLOG_INFO(kTarget, "Release feed signed by key " + trust.key_id + ", serial " +
                         std::to_string(trust.serial) + ", valid until " +
                         format_utc(trust.expires) + ".");
  return checked;
}

}  // namespace

Result<CheckedFeed> UpdateManager::get_checked_release_feed() const {
  const std::string channel = get_practical_channel();
  const std::string staged_user_id = inner_->locator.get_staged_user_id();
  const Manifest app = inner_->locator.get_manifest();
  Result<std::optional<std::vector<PublicKey>>> keys =
      load_trusted_keys(inner_->locator.get_bin_dir());
  if (!keys) return fail(std::move(keys.error()));
  const UpdateSource& source = *inner_->source;
  const fs::path packages = inner_->locator.get_packages_dir();
  const fs::path copy_path = feed_copy_path(packages, channel);

  if (!*keys) {
    // A kept copy that no longer reads is fetched again in full.
    for (const bool use_copy : {true, false}) {
      Result<std::optional<FetchedFeed>> fetched =
          fetch_feed(source, channel, app, staged_user_id, copy_path, use_copy, false);
      if (!fetched) return fail(std::move(fetched.error()));
      if (!*fetched) {
        Result<QuaystepAssetFeed> feed = source.get_release_feed(channel, app, staged_user_id);
        if (!feed) return fail(std::move(feed.error()));
        return CheckedFeed{std::move(*feed), std::nullopt, {}};
      }
      const FetchedFeed& text = **fetched;
      Result<QuaystepAssetFeed> feed = read_feed(text.text.view());
      if (!feed && text.from_copy) {
        QLOG_WARN(kTarget, "The kept copy of the release feed does not read (" +
                               feed.error().to_string() + "); fetching the whole feed.");
        drop_feed_copy(copy_path);
        continue;
      }
      if (!feed) return fail(std::move(feed.error()));
      if (!text.from_copy) {
        keep_feed_copy(copy_path, text.location, text.validators, text.text.view(), std::nullopt);
      }
      return CheckedFeed{std::move(*feed), std::nullopt, {}};
    }
  }

  // The kept copy first, when the server says the feed has not changed: it
  // is proven again as a new feed is (an expired one is refused alike).
  Result<std::optional<FetchedFeed>> fetched =
      fetch_feed(source, channel, app, staged_user_id, copy_path, true, true);
  if (!fetched) return fail(std::move(fetched.error()));
  if (*fetched && (*fetched)->from_copy) {
    std::expected<CheckedFeed, Refusal> proven =
        prove((*fetched)->text.view(), *(*fetched)->signature, **keys, app, channel, packages);
    if (proven) return log_trust(std::move(*proven));
    if (proven.error().stage == Stage::Claims) return fail(std::move(proven.error().error));
    QLOG_WARN(kTarget, "The kept copy of the release feed is refused (" +
                           proven.error().error.to_string() + "); fetching the whole feed.");
    drop_feed_copy(copy_path);
    fetched = fetch_feed(source, channel, app, staged_user_id, copy_path, false, true);
    if (!fetched) return fail(std::move(fetched.error()));
  }

  // A feed and its signature are two files: one fetched in the middle of an
  // upload may be the new feed with the old signature. The pair is fetched
  // once more before the mismatch counts.
  for (int attempt = 0;; ++attempt) {
    std::string bytes;
    if (*fetched) {
      bytes = std::string((*fetched)->text.view());
    } else {
      Result<std::string> plain =
          source.get_release_file(channel, app, staged_user_id, "", kTextBodyLimit);
      if (!plain) return fail(std::move(plain.error()));
      bytes = std::move(*plain);
    }
    Result<std::string> signature = source.get_release_file(
        channel, app, staged_user_id, kSignatureSuffix, kMaxSignatureFileBytes);
    if (!signature) {
      return fail(
          rejected("its signature could not be fetched: " + fetch_failure(signature.error())));
    }
    std::expected<CheckedFeed, Refusal> proven =
        prove(bytes, *signature, **keys, app, channel, packages);
    if (proven) {
      if (*fetched) {
        keep_feed_copy(copy_path, (*fetched)->location, (*fetched)->validators, bytes,
                       std::string_view(*signature));
      }
      return log_trust(std::move(*proven));
    }
    if (proven.error().stage != Stage::Signature || attempt == 1) {
      return fail(std::move(proven.error().error));
    }
    QLOG_INFO(kTarget, "The release feed and its signature do not match (" +
                           proven.error().error.to_string() +
                           "), perhaps in the middle of an upload; fetching both again.");
    fetched = fetch_feed(source, channel, app, staged_user_id, copy_path, false, true);
    if (!fetched) return fail(std::move(fetched.error()));
  }
}

}  // namespace quaystep
