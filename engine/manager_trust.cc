// Fetching the release feed, and proving it when the install holds trusted
// keys: signature, freshness and digests, in that order, before anything
// of the feed is used.
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>

#include "engine/feed.h"
#include "engine/freshness.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "engine/signature.h"
#include "engine/text.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quaystep::manager";
constexpr std::uintmax_t kKeyFileMaxBytes = 64 * 1024;

Error rejected(const std::string& why) { return Error::other("Release feed rejected: " + why); }

// The install's trusted keys; nullopt when it has no key file, which means
// feeds are taken as they come. A key file that is there but cannot be read
// or holds no usable key refuses every feed: signatures stay required.
Result<std::optional<std::vector<PublicKey>>> load_trusted_keys(const fs::path& bin_dir) {
  const fs::path path = bin_dir / kTrustedKeysFileName;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  const std::uintmax_t size = ec ? 0 : fs::file_size(path, ec);
  if (ec || size > kKeyFileMaxBytes) {
    return fail(rejected("the trusted key file " + display_path(path) + " cannot be read" +
                         (ec ? ": " + IoError::from_os(ec.value()).to_string() : " (too large)")));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    return fail(rejected("the trusted key file " + display_path(path) + " cannot be read"));
  }
  auto keys = parse_public_keys(text);
  if (!keys) {
    return fail(rejected("the trusted key file " + display_path(path) + " is malformed: " +
                         keys.error()));
  }
  return std::move(*keys);
}

// The key among `keys` whose signature `text` is over `bytes`.
Result<const PublicKey*> verify(std::string_view bytes, std::string_view text,
                                const std::vector<PublicKey>& keys) {
  auto signature = parse_signature(text);
  if (!signature) return fail(rejected("its signature is malformed: " + signature.error()));
  bool known = false;
  for (const PublicKey& key : keys) {
    if (key_id(key) != signature->key_id) continue;
    known = true;
    if (verify_signature(bytes, *signature, key)) return &key;
  }
  if (!known) {
    return fail(rejected("it is signed by key " + signature->key_id +
                         ", which this install does not trust"));
  }
  return fail(rejected("its signature by key " + signature->key_id + " does not match its contents"));
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<CheckedFeed> UpdateManager::get_checked_release_feed() const {
  const std::string channel = get_practical_channel();
  const std::string staged_user_id = inner_->locator.get_staged_user_id();
  const Manifest app = inner_->locator.get_manifest();
  Result<std::optional<std::vector<PublicKey>>> keys =
      load_trusted_keys(inner_->locator.get_bin_dir());
  if (!keys) return fail(std::move(keys.error()));
  if (!*keys) {
    Result<QuaystepAssetFeed> feed =
        inner_->source->get_release_feed(channel, app, staged_user_id);
    if (!feed) return fail(std::move(feed.error()));
    return CheckedFeed{std::move(*feed), std::nullopt};
  }

  Result<std::string> bytes = inner_->source->get_release_file(channel, app, staged_user_id, "");
  if (!bytes) return fail(std::move(bytes.error()));
  Result<std::string> signature =
      inner_->source->get_release_file(channel, app, staged_user_id, kSignatureSuffix);
  if (!signature) {
    return fail(rejected("its signature could not be fetched: " + signature.error().to_string()));
  }
  Result<const PublicKey*> signer = verify(*bytes, *signature, **keys);
  if (!signer) return fail(std::move(signer.error()));

  Result<QuaystepAssetFeed> feed = read_feed(*bytes);
  if (!feed) return fail(std::move(feed.error()));
  auto freshness = read_feed_freshness(*bytes);
  if (!freshness) return fail(rejected(freshness.error()));
  const std::string digest = sha256_hex(*bytes);
  const fs::path record_path = accepted_feed_path(inner_->locator.get_packages_dir(), channel);
  const std::optional<AcceptedFeed> accepted = read_accepted_feed(record_path);
  if (auto problem = freshness_problem(*freshness, digest, accepted, unix_now())) {
    return fail(rejected(*problem));
  }
  for (const QuaystepAsset& asset : feed->Assets) {
    if (!is_sha256_hex(asset.SHA256)) {
      return fail(rejected("asset " + debug_quote(asset.FileName) +
                           " carries no SHA256 digest (64 hex digits)"));
    }
  }

  // A record that cannot be written only weakens the next check's replay
  // test; this feed is proven all the same.
  if (!accepted || accepted->serial < *freshness->serial) {
    Result<void> recorded = write_accepted_feed(record_path, {*freshness->serial, digest});
    if (!recorded) {
      QLOG_WARN(kTarget, "Couldn't record the accepted feed serial in " +
                             debug_quote_path(record_path) + ": " + recorded.error().to_string());
    }
  }
  FeedTrust trust{key_id(**signer), (*signer)->comment, *freshness->expires, *freshness->serial};
  QLOG_INFO(kTarget, "Release feed signed by key " + trust.key_id + ", serial " +
                         std::to_string(trust.serial) + ", valid until " +
                         format_utc(trust.expires) + ".");
  return CheckedFeed{std::move(*feed), std::move(trust)};
}

}  // namespace quaystep
