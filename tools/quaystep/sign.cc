#include "tools/quaystep/sign.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <limits>

#include "engine/download.h"
#include "format/feed.h"
#include "format/freshness.h"
#include "base/text.h"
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
    return std::unexpected(written.error().message);
  }
  return key_id(*public_key);
}

std::expected<PrivateKey, std::string> read_private_key(const fs::path& path) {
  auto pem = read_whole_file(path);
  if (!pem) return std::unexpected(pem.error().message);
  auto key = private_key_from_pem(*pem);
  if (key) return *key;
  // The .pub beside the key is the one a slip of the tab key picks.
  if (parse_public_keys(*pem)) {
    const std::string name = path.string();
    const std::string private_name =
        name.ends_with(".pub") ? name.substr(0, name.size() - 4) : "the key file without .pub";
    return std::unexpected(name + " is the public half of a key; signing needs the private key, " +
                           private_name + " (PEM, \"-----BEGIN PRIVATE KEY-----\")");
  }
  return std::unexpected(path.string() + ": " + key.error());
}

std::expected<std::optional<std::string>, std::string> read_signature_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot be read: " + std::string(std::strerror(errno)));
  // One byte past the limit tells a longer file without reading it all.
  std::string text(kMaxSignatureFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::unexpected("cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSignatureFileBytes) {
    return std::unexpected("larger than " + std::to_string(kMaxSignatureFileBytes) + " bytes");
  }
  return text;
}

std::expected<std::optional<std::vector<std::string>>, std::string> signature_key_ids(
    const fs::path& path) {
  auto text = read_signature_file(path);
  if (!text) return std::unexpected(path.string() + " is malformed: " + text.error());
  if (!*text) return std::nullopt;
  auto signatures = parse_signatures(**text);
  if (!signatures) return std::unexpected(path.string() + " is malformed: " + signatures.error());
  std::vector<std::string> ids;
  for (const FeedSignature& signature : *signatures) ids.push_back(signature.key_id);
  return ids;
}

namespace {

std::string id_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

std::string keys_word(std::size_t count) { return count == 1 ? "key " : "keys "; }

// Of an install's key file: "lacks key A" or "holds none of keys A, B".
std::string lacking(const std::vector<std::string>& ids) {
  return (ids.size() == 1 ? "lacks key " : "holds none of keys ") + id_list(ids);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> keys_left_out(
    const fs::path& signature_path, const std::vector<std::string>& key_ids, bool new_key,
    std::string_view key_option) {
  const std::string option(key_option);
  auto previous = signature_key_ids(signature_path);
  if (!previous) {
    if (new_key) return std::vector<std::string>{};
    return std::unexpected(previous.error() +
                           ": which keys installs trust cannot be told; pass --new-key to sign "
                           "all the same");
  }
  std::vector<std::string> dropped;
  for (const std::string& id : previous->value_or(std::vector<std::string>{})) {
    if (std::ranges::find(key_ids, id) == key_ids.end() &&
        std::ranges::find(dropped, id) == dropped.end()) {
      dropped.push_back(id);
    }
  }
  if (dropped.empty() || new_key) return dropped;
  return std::unexpected(
      signature_path.filename().string() + " is signed by " + keys_word(dropped.size()) +
      id_list(dropped) + ", which would no longer sign it: every install whose usr/bin/" +
      std::string(kTrustedKeysFileName) + " " + lacking(key_ids) +
      " would refuse the feed from now on and never update again. Sign with " +
      (dropped.size() == 1 ? "that key" : "those keys") + " as well (" + option + " OLDKEY " +
      option + " NEWKEY), or pass --new-key if those installs are to be left behind");
}

std::string left_out_warning(const std::vector<std::string>& dropped,
                             const std::vector<std::string>& key_ids) {
  if (dropped.empty()) return {};
  return keys_word(dropped.size()) + id_list(dropped) +
         (dropped.size() == 1 ? " no longer signs" : " no longer sign") +
         " the feed: installs whose usr/bin/" + std::string(kTrustedKeysFileName) + " " +
         lacking(key_ids) + " refuse it";
}

std::expected<std::uint64_t, std::string> feed_serial(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error().message);
  auto freshness = read_feed_freshness(*text);
  if (!freshness) return std::unexpected(path.string() + ": " + freshness.error());
  return freshness->serial.value_or(0);
}

namespace {

struct SigningKey {
  PrivateKey key;
  std::string id;
};

// The keys to sign with: readable, within the signature file's line limit,
// none twice (two files of one key would only repeat a line).
std::expected<std::vector<SigningKey>, std::string> read_signing_keys(
    const std::vector<fs::path>& files, std::string_view key_option) {
  if (files.empty()) return std::unexpected(std::string(key_option) + " is required");
  if (files.size() > kMaxSignatureLines) {
    return std::unexpected("at most " + std::to_string(kMaxSignatureLines) + " keys sign a feed");
  }
  std::vector<SigningKey> keys;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto key = read_private_key(files[i]);
    if (!key) return std::unexpected(key.error());
    const std::optional<PublicKey> public_key = public_key_of(*key);
    if (!public_key) return std::unexpected("cannot read the public half of " + files[i].string());
    SigningKey signing{*key, key_id(*public_key)};
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j].id == signing.id) {
        return std::unexpected(files[i].string() + " is the same key as " + files[j].string() +
                               " (" + signing.id + "): give each key once");
      }
    }
    keys.push_back(std::move(signing));
  }
  return keys;
}

// The application the feed serves: its releases' id, or for a feed without
// releases the id it names already.
std::expected<std::string, std::string> feed_package_id(const fs::path& feed_path,
                                                        const std::string& text,
                                                        const QuaystepAssetFeed& feed) {
  std::optional<std::string> id;
  for (const QuaystepAsset& asset : feed.Assets) {
    if (id && *id != asset.PackageId) {
      return std::unexpected(feed_path.string() + " holds releases of " + debug_quote(*id) +
                             " and " + debug_quote(asset.PackageId) +
                             ": a feed serves one application id");
    }
    id = asset.PackageId;
  }
  if (id) return *id;
  auto named = feed_string_member(text, ascii_lower(kFeedPackageIdMember));
  if (!named) return std::unexpected(feed_path.string() + ": " + named.error());
  if (!*named) {
    return std::unexpected(feed_path.string() +
                           " lists no release, so the application id it serves is unknown");
  }
  return **named;
}

}  // namespace

std::expected<SignResult, std::string> sign_feed(const SignOptions& o,
                                                 std::optional<std::uint64_t> previous_serial) {
  if (o.expires_in_days < 1 || o.expires_in_days > kMaxExpiryDays) {
    return std::unexpected("--expires-in must be 1 to " + std::to_string(kMaxExpiryDays) +
                           " days");
  }
  auto keys = read_signing_keys(o.key_files, o.key_option);
  if (!keys) return std::unexpected(keys.error());
  SignResult result;
  for (const SigningKey& key : *keys) result.key_ids.push_back(key.id);
  result.feed_path = o.releases_dir / feed_file_name(o.channel);
  result.signature_path = with_suffix(result.feed_path, kSignatureSuffix);
  auto dropped = keys_left_out(result.signature_path, result.key_ids, o.new_key, o.key_option);
  if (!dropped) return std::unexpected(dropped.error());
  result.dropped_key_ids = std::move(*dropped);
  auto text = read_whole_file(result.feed_path);
  if (!text) return std::unexpected(text.error().message);
  Result<QuaystepAssetFeed> feed = read_feed(*text);
  if (!feed) return std::unexpected(result.feed_path.string() + ": " + feed.error().to_string());
  auto id = feed_package_id(result.feed_path, *text, *feed);
  if (!id) return std::unexpected(id.error());
  if (!previous_serial) {
    auto serial = feed_serial(result.feed_path);
    if (!serial) return std::unexpected(serial.error());
    previous_serial = *serial;
  }
  // Installs never accept a serial going back, so one that cannot grow
  // any more must not wrap round to 0.
  if (*previous_serial == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(result.feed_path.string() + ": its Serial is " +
                           std::to_string(*previous_serial) +
                           ", the largest there is: no later feed can be signed above it, so "
                           "installs that accepted it take no newer feed from this channel");
  }
  result.serial = *previous_serial + 1;
  result.expires = now_seconds() + std::int64_t{o.expires_in_days} * 24 * 3600;
  auto signed_text = edit_feed_text(
      *text,
      {{"Expires", json_quote(format_utc(result.expires))},
       {"Serial", std::to_string(result.serial)},
       {kFeedPackageIdMember, json_quote(*id)},
       {kFeedChannelMember, json_quote(o.channel)}},
      {});
  if (!signed_text) return std::unexpected(result.feed_path.string() + ": " + signed_text.error());
  if (signed_text->size() > kTextBodyLimit) {
    return std::unexpected(result.feed_path.string() + " would be " +
                           std::to_string(signed_text->size()) + " bytes signed, more than the " +
                           std::to_string(kTextBodyLimit) + " bytes clients accept");
  }
  std::vector<FeedSignature> signatures;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::optional<FeedSignature> signature = sign_message(*signed_text, (*keys)[i].key);
    if (!signature) return std::unexpected("cannot sign with " + o.key_files[i].string());
    signatures.push_back(*signature);
  }
  if (auto written = write_file_atomically(result.feed_path, *signed_text); !written) {
    return std::unexpected(written.error().message);
  }
  if (auto written = write_file_atomically(result.signature_path, format_signatures(signatures));
      !written) {
    return std::unexpected(written.error().message);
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
  // What binds the feed to one application and one channel.
  const std::pair<std::string_view, std::string_view> bindings[] = {
      {kFeedPackageIdMember, "package id "}, {kFeedChannelMember, "channel    "}};
  for (const auto& [member, label] : bindings) {
    auto value = feed_string_member(feed_bytes, ascii_lower(member));
    if (value && *value) {
      report.lines.push_back(std::string(label) + **value);
    } else if (signature && value) {
      report.warnings.push_back("the feed is signed but lacks " + std::string(member) + refused +
                                " (sign it again)");
    }
  }
  if (!signature) {
    report.lines.push_back("signature  none");
    if (keys) report.warnings.push_back("the feed is not signed" + std::string(refused));
    return report;
  }
  auto parsed = parse_signatures(*signature);
  if (!parsed) {
    report.warnings.push_back("the signature is malformed (" + parsed.error() + ")" + refused);
    return report;
  }
  bool valid = false, mismatched = false;
  std::vector<std::string> unknown;
  for (const FeedSignature& line : *parsed) {
    if (!keys) {
      report.lines.push_back("signature  by key " + line.key_id + " (not verified: no keys given)");
      continue;
    }
    const PublicKey* match = nullptr;
    bool known = false;
    for (const PublicKey& key : *keys) {
      if (key_id(key) != line.key_id) continue;
      known = true;
      if (verify_signature(feed_bytes, line, key)) match = &key;
    }
    if (match != nullptr) {
      valid = true;
      report.lines.push_back("signature  valid, by key " + line.key_id +
                             (match->comment.empty() ? "" : " (" + match->comment + ")"));
    } else if (known) {
      mismatched = true;
      report.lines.push_back("signature  by key " + line.key_id + ": does not match the feed");
      report.warnings.push_back("the signature by key " + line.key_id + " does not match the feed" +
                                refused);
    } else {
      unknown.push_back(line.key_id);
      report.lines.push_back("signature  by key " + line.key_id + " (not among the given keys)");
    }
  }
  if (keys && !valid && !mismatched) {
    report.warnings.push_back("the feed is signed by " + keys_word(unknown.size()) +
                              id_list(unknown) + ", which the given keys do not include");
  }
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

namespace {

// The channels of the folder's feeds, and whether any of them is signed.
struct FolderChannels {
  std::vector<std::string> channels;
  bool any_signed = false;
};

std::expected<FolderChannels, std::string> folder_channels(const fs::path& dir) {
  constexpr std::string_view kPrefix = "releases.", kSuffix = ".json";
  FolderChannels folder;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("cannot read " + display_path(dir) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + display_path(dir) + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
        name.size() <= kPrefix.size() + kSuffix.size()) {
      continue;
    }
    folder.channels.push_back(
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    if (fs::exists(fs::symlink_status(with_suffix(it->path(), kSignatureSuffix), ec))) {
      folder.any_signed = true;
    }
  }
  return folder;
}

}  // namespace

std::expected<PackSigning, ToolError> prepare_pack_signing(const ParsedArgs& args,
                                                            const fs::path& releases_dir,
                                                            const std::string& channel) {
  auto usage = [](std::string message) {
    return std::unexpected(ToolError{ErrorKind::usage, std::move(message)});
  };
  // A channel the folder's feeds make a likely mistake: the command line is
  // well formed, so the usage text would only bury the reason.
  auto refused_channel = [](std::string message) {
    return std::unexpected(ToolError{ErrorKind::bad_argument, std::move(message)});
  };
  PackSigning signing;
  signing.signature_path =
      with_suffix(releases_dir / feed_file_name(channel), kSignatureSuffix);
  const std::vector<std::string> key_files = args.values_of("--sign");
  if (!key_files.empty() && args.flag("--unsigned")) {
    return usage("give --sign or --unsigned, not both");
  }
  if (key_files.empty() && args.value("--expires-in")) return usage("--expires-in needs --sign");
  if (key_files.empty() && args.flag("--new-key")) return usage("--new-key needs --sign");
  if (key_files.size() > kMaxSignatureLines) {
    return usage("at most " + std::to_string(kMaxSignatureLines) + " keys sign a feed");
  }
  auto folder = folder_channels(releases_dir);
  if (!folder) return std::unexpected(ToolError{ErrorKind::input, folder.error()});
  const bool new_channel = std::ranges::find(folder->channels, channel) == folder->channels.end();
  // Installs match channels byte for byte: "Stable" beside "stable" would
  // be a second channel that no install of the first ever reads.
  for (const std::string& existing : folder->channels) {
    if (new_channel && ascii_iequals(existing, channel)) {
      return refused_channel("channel " + channel + " differs from the existing channel " + existing +
                   " only in letter case; did you mean " + existing + "?");
    }
  }
  if (key_files.empty()) {
    // Packing would drop the feed's serial and leave a signature that no
    // longer matches: installs with keys would refuse the channel, and the
    // next signing would start the serial again below what they accepted.
    std::error_code ec;
    if (fs::exists(signing.signature_path, ec)) {
      return refused_channel("the feed is signed (" + signing.signature_path.string() +
                   "): pass --sign KEYFILE, or remove the .sig to publish it unsigned");
    }
    // Where the releases are signed, an unsigned new channel is most often a
    // forgotten --sign (or a misspelt channel), not a choice.
    if (new_channel && folder->any_signed && !args.flag("--unsigned")) {
      return refused_channel("channel " + channel + " is new and the other feeds in " +
                   display_path(releases_dir) +
                   " are signed: pass --sign KEYFILE to sign it too, or --unsigned to publish "
                   "it unsigned");
    }
    return signing;
  }
  auto days = parse_expiry_days(args.value("--expires-in"));
  if (!days) return usage(days.error());
  // Keys that cannot be used are found out before anything is packed.
  auto keys =
      read_signing_keys(std::vector<fs::path>(key_files.begin(), key_files.end()), "--sign");
  if (!keys) return std::unexpected(ToolError{ErrorKind::input, keys.error()});
  std::vector<std::string> ids;
  for (const SigningKey& key : *keys) ids.push_back(key.id);
  if (auto dropped = keys_left_out(signing.signature_path, ids, args.flag("--new-key"), "--sign");
      !dropped) {
    return std::unexpected(ToolError{ErrorKind::refused, dropped.error()});
  }
  auto previous = feed_serial(releases_dir / feed_file_name(channel));
  if (!previous) return std::unexpected(ToolError{ErrorKind::input, previous.error()});
  SignOptions options;
  options.releases_dir = releases_dir;
  options.channel = channel;
  options.key_files.assign(key_files.begin(), key_files.end());
  options.expires_in_days = *days;
  options.new_key = args.flag("--new-key");
  options.key_option = "--sign";
  signing.options = std::move(options);
  signing.previous_serial = *previous;
  return signing;
}

std::expected<int, ToolError> finish_pack_signing(const PackSigning& signing,
                                                  const char* command) {
  if (!signing.options) return kExitOk;
  auto result = sign_feed(*signing.options, signing.previous_serial);
  if (!result) {
    return std::unexpected(
        ToolError{ErrorKind::failed, "the release is packed, but signing failed: " + result.error()});
  }
  std::printf("  signed by %s%s, serial %llu, expires %s\n",
              keys_word(result->key_ids.size()).c_str(), id_list(result->key_ids).c_str(),
              static_cast<unsigned long long>(result->serial), format_utc(result->expires).c_str());
  const std::string warning = left_out_warning(result->dropped_key_ids, result->key_ids);
  if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", command, warning.c_str());
  return kExitOk;
}

std::expected<std::optional<std::vector<PublicKey>>, ToolError> read_keys_option(
    const ParsedArgs& args) {
  const std::optional<std::string> file = args.value("--keys");
  if (!file) return std::nullopt;
  auto text = read_whole_file(*file);
  auto keys = text ? parse_public_keys(*text) : std::unexpected(text.error().message);
  if (!keys) return std::unexpected(ToolError{ErrorKind::input, *file + ": " + keys.error()});
  return std::move(*keys);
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
    "usage: quaystep sign RELEASES --channel C --key KEYFILE [--key KEYFILE2 ...]\n"
    "                     [--expires-in DAYS] [--new-key]\n"
    "\n"
    "Signs RELEASES/releases.C.json again without a new release: adds or renews\n"
    "its Expires (now + DAYS, default 30), Serial (one above the feed's),\n"
    "PackageId and Channel, leaving the rest of the feed byte for byte, and\n"
    "writes the signature RELEASES/releases.C.json.sig, one line per private\n"
    "key KEYFILE (made by \"quaystep keygen\"; up to 8, each once). Sign again\n"
    "before the feed expires.\n"
    "--new-key  sign without a key of the channel's current signature. Without\n"
    "           it that is refused: installs that trust none of the new keys\n"
    "           would refuse every feed from then on.\n"
    "\n"
    "Exit status: 0 signed, 1 failed or refused, 2 bad command line.\n";

std::expected<int, ToolError> keygen_command(const ParsedArgs& args) {
  if (auto ok = require_options(args, {"--out"}); !ok) return std::unexpected(ok.error());
  if (auto ok = expect_positional(args, 0, "unexpected argument"); !ok) {
    return std::unexpected(ok.error());
  }
  const fs::path out = *args.value("--out");
  auto id = generate_key_files(out);
  if (!id) return std::unexpected(ToolError{ErrorKind::failed, id.error()});
  std::printf("key %s\n  private  %s (mode 0600: keep it offline)\n  public   %s.pub (add its line "
              "to usr/bin/%s in the install)\n",
              id->c_str(), out.c_str(), out.c_str(), std::string(kTrustedKeysFileName).c_str());
  return kExitOk;
}

// The options of "sign", or why the command line is refused.
std::expected<SignOptions, ToolError> sign_options(const ParsedArgs& args) {
  auto usage = [](std::string message) {
    return std::unexpected(ToolError{ErrorKind::usage, std::move(message)});
  };
  if (auto ok = expect_positional(args, 1, "expected one RELEASES folder"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = require_options(args, {"--channel", "--key"}); !ok) {
    return std::unexpected(ok.error());
  }
  const std::vector<std::string> key_files = args.values_of("--key");
  if (key_files.size() > kMaxSignatureLines) return usage("at most 8 keys sign a feed");
  auto days = parse_expiry_days(args.value("--expires-in"));
  if (!days) return usage(days.error());
  SignOptions options;
  options.releases_dir = args.positional[0];
  options.channel = *args.value("--channel");
  options.key_files.assign(key_files.begin(), key_files.end());
  options.expires_in_days = *days;
  options.new_key = args.flag("--new-key");
  if (!is_safe_name(options.channel)) {
    return std::unexpected(
        ToolError{ErrorKind::bad_argument, "invalid channel " + debug_quote(options.channel)});
  }
  return options;
}

std::expected<int, ToolError> sign_command(const ParsedArgs& args) {
  auto options = sign_options(args);
  if (!options) return std::unexpected(options.error());
  auto lock = ReleasesLock::acquire(options->releases_dir, "quaystep sign");
  if (!lock) return std::unexpected(ToolError{ErrorKind::failed, lock.error()});
  auto result = sign_feed(*options);
  if (!result) return std::unexpected(ToolError{ErrorKind::failed, result.error()});
  std::printf("signed %s\n", result->feed_path.c_str());
  for (const std::string& id : result->key_ids) std::printf("  key      %s\n", id.c_str());
  std::printf("  serial   %llu\n  expires  %s\n  signature %s\n",
              static_cast<unsigned long long>(result->serial), format_utc(result->expires).c_str(),
              result->signature_path.c_str());
  const std::string warning = left_out_warning(result->dropped_key_ids, result->key_ids);
  if (!warning.empty()) std::fprintf(stderr, "quaystep sign: warning: %s\n", warning.c_str());
  return kExitOk;
}

}  // namespace

const Command kKeygenCommand{
    .name = "keygen",
    .summary = "make a key pair for signing release feeds",
    .help = kKeygenHelp,
    .options = {{"--out"}, {}},
    .run = keygen_command,
};

const Command kSignCommand{
    .name = "sign",
    .summary = "sign a channel's feed again (new expiry and serial)",
    .help = kSignHelp,
    .options = {{"--channel", "--key", "--expires-in"}, {"--new-key"}, {"--key"}},
    .run = sign_command,
};

}  // namespace quaystep::tool
