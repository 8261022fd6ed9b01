#include "tools/quaystep/sign.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>

#include "engine/feed.h"
#include "engine/freshness.h"
#include "engine/text.h"
#include "release/atomic_file.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/releases_lock.h"

namespace quaystep::tool {
namespace fs = std::filesystem;
using release::read_whole_file;
using release::write_file_atomically;

namespace {

constexpr int kMaxExpiryDays = 3650;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Creates `path` for the owner alone and writes `bytes`; refuses an
// existing file (or a link in its place) rather than replace a key.
std::expected<void, std::string> write_owner_only(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  const bool complete = bytes.empty() && ::fsync(fd) == 0;
  const int error = errno;
  if (::close(fd) != 0 || !complete) {
    ::unlink(path.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(error));
  }
  return {};
}

std::string with_suffix(const fs::path& path, std::string_view suffix) {
  return path.string() + std::string(suffix);
}

}  // namespace

std::expected<std::string, std::string> generate_key_files(const fs::path& out) {
  const fs::path public_path = with_suffix(out, ".pub");
  std::error_code ec;
  for (const fs::path& path : {out, public_path}) {
    if (fs::exists(fs::symlink_status(path, ec))) {
      return std::unexpected(path.string() + " exists; a key is never overwritten");
    }
  }
  const std::optional<PrivateKey> key = generate_private_key();
  if (!key) return std::unexpected(std::string("cannot generate an Ed25519 key"));
  const std::optional<std::string> pem = private_key_to_pem(*key);
  std::optional<PublicKey> public_key = public_key_of(*key);
  if (!pem || !public_key) return std::unexpected(std::string("cannot encode the key"));
  public_key->comment = out.filename().string();
  if (auto written = write_owner_only(out, *pem); !written) return std::unexpected(written.error());
  if (auto written = write_file_atomically(public_path, format_public_key(*public_key)); !written) {
    return std::unexpected(written.error());
  }
  return key_id(*public_key);
}

std::expected<PrivateKey, std::string> read_private_key(const fs::path& path) {
  auto pem = read_whole_file(path);
  if (!pem) return std::unexpected(pem.error());
  auto key = private_key_from_pem(*pem);
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  return *key;
}

std::expected<std::uint64_t, std::string> feed_serial(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  auto freshness = read_feed_freshness(*text);
  if (!freshness) return std::unexpected(path.string() + ": " + freshness.error());
  return freshness->serial.value_or(0);
}

std::expected<SignResult, std::string> sign_feed(const SignOptions& o,
                                                 std::optional<std::uint64_t> previous_serial) {
  if (o.expires_in_days < 1 || o.expires_in_days > kMaxExpiryDays) {
    return std::unexpected("--expires-in must be 1 to " + std::to_string(kMaxExpiryDays) +
                           " days");
  }
  auto key = read_private_key(o.key_file);
  if (!key) return std::unexpected(key.error());
  SignResult result;
  result.feed_path = o.releases_dir / feed_file_name(o.channel);
  result.signature_path = with_suffix(result.feed_path, kSignatureSuffix);
  auto text = read_whole_file(result.feed_path);
  if (!text) return std::unexpected(text.error());
  Result<QuaystepAssetFeed> feed = read_feed(*text);
  if (!feed) return std::unexpected(result.feed_path.string() + ": " + feed.error().to_string());
  if (!previous_serial) {
    auto serial = feed_serial(result.feed_path);
    if (!serial) return std::unexpected(serial.error());
    previous_serial = *serial;
  }
  result.serial = *previous_serial + 1;
  result.expires = now_seconds() + std::int64_t{o.expires_in_days} * 24 * 3600;
  const std::string signed_text =
      signed_feed_to_json(*feed, format_utc(result.expires), result.serial);
  const std::optional<FeedSignature> signature = sign_message(signed_text, *key);
  if (!signature) return std::unexpected(std::string("cannot sign with ") + o.key_file.string());
  result.key_id = signature->key_id;
  if (auto written = write_file_atomically(result.feed_path, signed_text); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_file_atomically(result.signature_path, format_signature(*signature));
      !written) {
    return std::unexpected(written.error());
  }
  return result;
}

SignatureReport describe_signature(const std::string& feed_bytes,
                                   const std::optional<std::string>& signature,
                                   const std::optional<std::vector<PublicKey>>& keys) {
  SignatureReport report;
  const char* const refused = ": installs with keys refuse it";
  auto freshness = read_feed_freshness(feed_bytes);
  if (!freshness) {
    report.warnings.push_back(freshness.error());
  } else {
    if (freshness->expires) {
      const bool expired = *freshness->expires <= now_seconds();
      report.lines.push_back("expires    " + format_utc(*freshness->expires) +
                             (expired ? " (expired)" : ""));
      if (expired) report.warnings.push_back("the feed has expired" + std::string(refused));
    }
    if (freshness->serial) report.lines.push_back("serial     " + std::to_string(*freshness->serial));
    if (signature && (!freshness->expires || !freshness->serial)) {
      report.warnings.push_back("the feed is signed but lacks Expires or Serial" +
                                std::string(refused));
    }
  }
  if (!signature) {
    report.lines.push_back("signature  none");
    if (keys) report.warnings.push_back("the feed is not signed" + std::string(refused));
    return report;
  }
  auto parsed = parse_signature(*signature);
  if (!parsed) {
    report.warnings.push_back("the signature is malformed (" + parsed.error() + ")" + refused);
    return report;
  }
  if (!keys) {
    report.lines.push_back("signature  by key " + parsed->key_id + " (not verified: no keys given)");
    return report;
  }
  bool known = false;
  for (const PublicKey& key : *keys) {
    if (key_id(key) != parsed->key_id) continue;
    known = true;
    if (verify_signature(feed_bytes, *parsed, key)) {
      report.lines.push_back("signature  valid, by key " + parsed->key_id +
                             (key.comment.empty() ? "" : " (" + key.comment + ")"));
      return report;
    }
  }
  report.warnings.push_back(known ? "the signature by key " + parsed->key_id +
                                        " does not match the feed" + refused
                                  : "the feed is signed by key " + parsed->key_id +
                                        ", which the given keys do not include");
  return report;
}

std::expected<int, std::string> parse_expiry_days(const std::optional<std::string>& text) {
  if (!text) return kDefaultExpiryDays;
  int days = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), days);
  if (ec != std::errc() || end != text->data() + text->size() || days < 1 ||
      days > kMaxExpiryDays) {
    return std::unexpected("--expires-in must be a whole number of days, 1 to " +
                           std::to_string(kMaxExpiryDays));
  }
  return days;
}

std::expected<PackSigning, std::string> prepare_pack_signing(const ParsedArgs& args,
                                                             const fs::path& releases_dir,
                                                             const std::string& channel) {
  PackSigning signing;
  signing.signature_path =
      with_suffix(releases_dir / feed_file_name(channel), kSignatureSuffix);
  if (!args.value("--sign")) {
    if (args.value("--expires-in")) return std::unexpected(std::string("--expires-in needs --sign"));
    // Packing would drop the feed's serial and leave a signature that no
    // longer matches: installs with keys would refuse the channel, and the
    // next signing would start the serial again below what they accepted.
    std::error_code ec;
    if (fs::exists(signing.signature_path, ec)) {
      return std::unexpected("the feed is signed (" + signing.signature_path.string() +
                             "): pass --sign KEYFILE, or remove the .sig to publish it unsigned");
    }
    return signing;
  }
  auto days = parse_expiry_days(args.value("--expires-in"));
  if (!days) return std::unexpected(days.error());
  // A key that cannot be used is found out before anything is packed.
  if (auto key = read_private_key(*args.value("--sign")); !key) {
    return std::unexpected(key.error());
  }
  auto previous = feed_serial(releases_dir / feed_file_name(channel));
  if (!previous) return std::unexpected(previous.error());
  signing.options = SignOptions{releases_dir, channel, *args.value("--sign"), *days};
  signing.previous_serial = *previous;
  return signing;
}

int finish_pack_signing(const PackSigning& signing, const char* command) {
  if (!signing.options) return kExitOk;
  auto result = sign_feed(*signing.options, signing.previous_serial);
  if (!result) {
    std::fprintf(stderr, "%s: the release is packed, but signing failed: %s\n", command,
                 result.error().c_str());
    return kExitFailure;
  }
  std::printf("  signed by key %s, serial %llu, expires %s\n", result->key_id.c_str(),
              static_cast<unsigned long long>(result->serial), format_utc(result->expires).c_str());
  return kExitOk;
}

namespace {

constexpr const char* kKeygenHelp =
    "usage: quaystep keygen --out NAME\n"
    "\n"
    "Makes an Ed25519 key pair for signing release feeds:\n"
    "  NAME       the private key (PEM), readable by you only; keep it offline\n"
    "  NAME.pub   the public key, one line to add to the install's\n"
    "             usr/bin/quaystep-keys.pub\n"
    "Existing files are never overwritten.\n"
    "\n"
    "Exit status: 0 made, 1 failed, 2 bad command line.\n";

constexpr const char* kSignHelp =
    "usage: quaystep sign RELEASES --channel C --key KEYFILE [--expires-in DAYS]\n"
    "\n"
    "Signs RELEASES/releases.C.json again without a new release: adds or renews\n"
    "its Expires (now + DAYS, default 30) and Serial (one above the feed's) and\n"
    "writes the signature RELEASES/releases.C.json.sig with the private key\n"
    "KEYFILE (made by \"quaystep keygen\"). Sign again before the feed expires.\n"
    "\n"
    "Exit status: 0 signed, 1 failed, 2 bad command line.\n";

}  // namespace

int run_keygen(const std::vector<std::string>& args) {
  auto parsed = parse_args(args, OptionSpec{{"--out"}, {}});
  if (parsed && parsed->help) {
    std::fputs(kKeygenHelp, stdout);
    return kExitOk;
  }
  if (!parsed || !parsed->positional.empty() || !parsed->value("--out")) {
    std::fprintf(stderr, "quaystep keygen: %s\n%s",
                 !parsed                     ? parsed.error().c_str()
                 : parsed->value("--out") ? "unexpected argument"
                                             : "--out is required",
                 kKeygenHelp);
    return kExitUsage;
  }
  const fs::path out = *parsed->value("--out");
  auto id = generate_key_files(out);
  if (!id) {
    std::fprintf(stderr, "quaystep keygen: %s\n", id.error().c_str());
    return kExitFailure;
  }
  std::printf("key %s\n  private  %s (mode 0600: keep it offline)\n  public   %s.pub (add its line "
              "to usr/bin/%s in the install)\n",
              id->c_str(), out.c_str(), out.c_str(), std::string(kTrustedKeysFileName).c_str());
  return kExitOk;
}

int run_sign(const std::vector<std::string>& args) {
  auto parsed = parse_args(args, OptionSpec{{"--channel", "--key", "--expires-in"}, {}});
  if (parsed && parsed->help) {
    std::fputs(kSignHelp, stdout);
    return kExitOk;
  }
  const char* problem = !parsed                          ? nullptr
                        : parsed->positional.size() != 1 ? "expected one RELEASES folder"
                        : !parsed->value("--channel")    ? "--channel is required"
                        : !parsed->value("--key")        ? "--key is required"
                                                         : nullptr;
  auto days = parsed ? parse_expiry_days(parsed->value("--expires-in"))
                     : std::expected<int, std::string>(0);
  if (!parsed || problem != nullptr || !days) {
    std::fprintf(stderr, "quaystep sign: %s\n%s",
                 !parsed ? parsed.error().c_str() : problem ? problem : days.error().c_str(),
                 kSignHelp);
    return kExitUsage;
  }
  SignOptions options;
  options.releases_dir = parsed->positional[0];
  options.channel = *parsed->value("--channel");
  options.key_file = *parsed->value("--key");
  options.expires_in_days = *days;
  if (!is_safe_name(options.channel)) {
    std::fprintf(stderr, "quaystep sign: invalid channel %s\n",
                 debug_quote(options.channel).c_str());
    return kExitUsage;
  }
  auto lock = ReleasesLock::acquire(options.releases_dir, "quaystep sign");
  if (!lock) {
    std::fprintf(stderr, "quaystep sign: %s\n", lock.error().c_str());
    return kExitFailure;
  }
  auto result = sign_feed(options);
  if (!result) {
    std::fprintf(stderr, "quaystep sign: %s\n", result.error().c_str());
    return kExitFailure;
  }
  std::printf("signed %s\n  key      %s\n  serial   %llu\n  expires  %s\n  signature %s\n",
              result->feed_path.c_str(), result->key_id.c_str(),
              static_cast<unsigned long long>(result->serial), format_utc(result->expires).c_str(),
              result->signature_path.c_str());
  return kExitOk;
}

}  // namespace quaystep::tool
