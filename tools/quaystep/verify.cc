/*
 * Checks a releases folder as clients will meet it. It lists the feed files, then for each feed
 * reads and parses it, checks every asset's file on disk (size, digests, ZIP entries, manifest id
 * and version), adds the feed's own errors and warnings, and finally checks its signature and the
 * members that signed installs rely on. Every finding goes into one VerifyReport, which is passed
 * by reference through verify_feed, verify_signing, check_signatures and check_signed_members.
 * verify_releases fails only when the folder cannot be listed or holds no feed. verify_command
 * prints the report's lines, then its failures, then its warnings, and turns them into an exit
 * status.
 */
#include "tools/quaystep/verify.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "format/bundle.h"
#include "format/feed.h"
#include "format/freshness.h"
#include "engine/manager.h"
#include "base/misc.h"
#include "format/semver.h"
#include "base/text.h"
#include "release/atomic_file.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/contents.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/package_check.h"
#include "tools/quaystep/sign.h"

namespace quaystep::tool {
using release::read_whole_file;
namespace fs = std::filesystem;

namespace {

// Feeds of the folder, by name; temporary files of "pack" are hidden and
// left out.
std::expected<std::vector<fs::path>, std::string> list_feeds(const fs::path& releases) {
  std::error_code ec;
  // The error_code overloads turn a listing failure into a message instead of an exception.
  fs::directory_iterator it(releases, ec);
  if (ec) return std::unexpected("cannot read " + display_path(releases) + ": " + ec.message());
  std::vector<fs::path> feeds;
  // increment(ec) is used instead of ++ so that a failure partway through the listing is reported
  // as well.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + display_path(releases) + ": " + ec.message());
    const std::string name = it->path().filename().string();
    // Requiring the "releases." prefix leaves out pack's temporary files, which start with a dot.
    // A folder named like a feed, or an entry whose type cannot be read, is skipped.
    if (name.starts_with("releases.") && name.ends_with(".json") && it->is_regular_file(ec)) {
      feeds.push_back(it->path());
    }
  }
  // Directory order is unspecified, so the paths are sorted to make the report order repeatable:
  // releases.beta.json comes before releases.stable.json.
  std::ranges::sort(feeds);
  return feeds;
}

// What is wrong with one asset's file; empty when nothing is.
std::vector<std::string> asset_failures(const fs::path& file, const QuaystepAsset& asset) {
  std::vector<std::string> failures;
  std::error_code ec;
  // A missing file returns this one failure alone, because every later check would only repeat it.
  if (!fs::is_regular_file(file, ec)) return {"file is missing: " + display_path(file)};
  const std::uintmax_t size = fs::file_size(file, ec);
  // A wrong size does not stop the checks. A truncated file reports size, SHA1, SHA256 and ZIP
  // damage, in that order.
  if (size != asset.Size) {
    failures.push_back("size is " + std::to_string(size) + " bytes, the feed says " +
                       std::to_string(asset.Size));
  }
  Result<std::pair<std::string, std::string>> digests = calculate_sha1_sha256(file);
  // A read failure returns only the read error, replacing any size failure already collected.
  if (!digests) return {"cannot read " + display_path(file) + ": " + digests.error().to_string()};
  // Digests compare without regard to case, as the client compares them.
  if (!asset.SHA1.empty() && !ascii_iequals(asset.SHA1, digests->first)) {
    failures.push_back("SHA1 is " + digests->first + ", the feed says " + asset.SHA1);
  }
  if (!asset.SHA256.empty() && !ascii_iequals(asset.SHA256, digests->second)) {
    failures.push_back("SHA256 is " + digests->second + ", the feed says " + asset.SHA256);
  }
  const PackageCheck check = check_package_entries(file);
  for (const std::string& damage : check.damage) failures.push_back("damaged: " + damage);
  // Damage with no readable entries means the file is not a ZIP at all, and reading a manifest
  // would only restate that. If some entries read, for example when one entry only has a CRC
  // error, the manifest is still checked.
  if (check.entries == 0 && !check.damage.empty()) return failures;  // not a ZIP at all

  Result<BundleZip> bundle = load_bundle_from_file(file);
  // A bundle that fails to load passes its error through `manifest`, so both cases give one
  // "manifest:" failure.
  Result<Manifest> manifest = bundle ? bundle->read_manifest() : std::unexpected(bundle.error());
  if (!manifest) {
    failures.push_back("manifest: " + manifest.error().to_string());
    // Without a manifest there is no id or version to compare, so the checks stop here.
    return failures;
  }
  if (manifest->id != asset.PackageId) {
    failures.push_back("manifest id " + debug_quote(manifest->id) + " is not the feed's PackageId " +
                       debug_quote(asset.PackageId));
  }
  // Only a feed Version that parses is compared. For example, a feed's 1.1.0 against a manifest's
  // 1.1.1 gives "manifest version 1.1.1 is not the feed's Version 1.1.0".
  auto version = parse_version(asset.Version);
  if (version && *version != manifest->version) {
    failures.push_back("manifest version " + to_string(manifest->version) +
                       " is not the feed's Version " + asset.Version);
  }
  return failures;
}

// Gives the Unix time in seconds, the scale on which Expires is compared and printed by
// format_utc.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signature lines of the ".sig" at `path`, read within the size installs
// accept; nullopt when there is none.
std::expected<std::optional<std::vector<FeedSignature>>, std::string> read_signatures(
    const fs::path& path) {
  // There are three outcomes: a malformed or unreadable signature is an error, no signature file
  // means unsigned, and otherwise the text is parsed into signature lines.
  auto text = read_signature_file(path);
  if (!text) return std::unexpected("its signature is malformed: " + text.error());
  // This builds an expected holding an empty optional: the feed is unsigned, which is not an
  // error.
  if (!*text) return std::nullopt;
  auto parsed = parse_signatures(**text);
  if (!parsed) return std::unexpected("its signature is malformed: " + parsed.error());
  return *parsed;
}

// Each signature line against the given keys: a line by a given key must
// match, and one given key must have signed.
void check_signatures(const std::string& feed_name, const std::string& text,
                      const std::vector<FeedSignature>& signatures,
                      const std::vector<PublicKey>& keys, VerifyReport& report) {
  // `valid` is set when some line verified under a given key, and `mismatched` when some line by a
  // given key did not verify.
  bool valid = false, mismatched = false;
  for (const FeedSignature& signature : signatures) {
    bool known = false, matches = false;
    for (const PublicKey& key : keys) {
      if (key_id(key) != signature.key_id) continue;
      known = true;
      // Several given keys may share one id; the line matches if any of them verifies it.
      matches = matches || verify_signature(text, signature, key);
    }
    valid = valid || matches;
    mismatched = mismatched || (known && !matches);
    const std::string label = feed_name + " signature by key " + signature.key_id;
    if (matches) {
      report.lines.push_back("ok      " + label);
    } else if (known) {
      report.lines.push_back("FAILED  " + label);
      report.failures.push_back(label + " does not match the feed: installs trusting that key "
                                        "refuse it");
    } else {
      // A line by a key that was not given is listed only. It neither fails nor counts toward
      // `valid`.
      report.lines.push_back("        " + label + " (not among the given keys)");
    }
  }
  // The overall failure is added only when no given key verified and none mismatched, because each
  // mismatch already has its own failure. For example, a single line by an unknown key gives
  // "signed by none of the given keys".
  if (!valid && !mismatched) {
    report.failures.push_back(feed_name +
                              ": signed by none of the given keys: installs trusting only those "
                              "refuse it");
  }
}

// What installs with keys check beyond the signature: Expires, Serial, and
// the application and channel the feed names. Where the feed is not signed
// no install relies on them, so a wrong one is only a warning.
void check_signed_members(const std::string& feed_name, const std::string& text,
                          const QuaystepAssetFeed& feed, bool is_signed, VerifyReport& report) {
  // Problems that matter only to installs with keys go to failures for a signed feed and to
  // warnings for an unsigned one. The checks for missing members of a signed feed push straight to
  // failures.
  std::vector<std::string>& wrong = is_signed ? report.failures : report.warnings;
  const std::optional<std::string> channel = channel_of_feed_file(feed_name);
  auto freshness = read_feed_freshness(text);
  if (!freshness) {
    wrong.push_back(feed_name + ": " + freshness.error());
  } else {
    if (is_signed && (!freshness->expires || !freshness->serial)) {
      report.failures.push_back(feed_name +
                                ": signed but lacks Expires or Serial: installs with keys refuse "
                                "it; sign it again (quaystep sign)");
    }
    const std::int64_t now = now_seconds();
    // An Expires equal to now already counts as expired.
    if (freshness->expires && *freshness->expires <= now) {
      wrong.push_back(feed_name + ": expired at " + format_utc(*freshness->expires) +
                      ": installs with keys refuse it; sign it again (quaystep sign)");
    } else if (freshness->expires &&
               *freshness->expires - now < std::int64_t{kExpiryWarningDays} * 24 * 3600) {
      report.warnings.push_back(feed_name + " expires at " + format_utc(*freshness->expires) +
                                ", in less than " + std::to_string(kExpiryWarningDays) +
                                " days: sign it again (quaystep sign)");
    }
  }
  // The expected PackageId is the first asset's. An empty feed has none, so its PackageId is only
  // checked for presence. Agreement among the assets is left to feed_errors.
  const std::optional<std::string> id =
      feed.Assets.empty() ? std::nullopt : std::optional(feed.Assets.front().PackageId);
  struct Named {
    std::string_view member;
    std::optional<std::string> expected;
  };
  for (const Named& named : {Named{kFeedPackageIdMember, id}, Named{kFeedChannelMember, channel}}) {
    // The member is looked up by its lowercased name. The result is an error, an absent value, or
    // a value.
    auto value = feed_string_member(text, ascii_lower(named.member));
    if (!value) {
      wrong.push_back(feed_name + ": " + value.error());
    } else if (!*value) {
      // A missing member matters only when the feed is signed; for an unsigned feed nothing is
      // reported.
      if (is_signed) {
        report.failures.push_back(feed_name + ": signed but lacks " + std::string(named.member) +
                                  ": installs with keys refuse it; sign it again (quaystep sign)");
      }
    } else if (named.expected && **value != *named.expected) {
      wrong.push_back(feed_name + ": its " + std::string(named.member) + " is " +
                      debug_quote(**value) + ", not " + debug_quote(*named.expected) +
                      (is_signed ? ": installs with keys refuse it" : ""));
    }
  }
}

void verify_signing(const fs::path& feed_path, const std::string& text,
                    const QuaystepAssetFeed& feed,
                    const std::optional<std::vector<PublicKey>>& keys, VerifyReport& report) {
  const std::string feed_name = feed_path.filename().string();
  // The signature file sits beside the feed, named as the feed's full path with kSignatureSuffix
  // appended.
  auto signatures = read_signatures(feed_path.string() + std::string(kSignatureSuffix));
  if (!signatures) {
    report.failures.push_back(feed_name + ": " + signatures.error());
  } else if (!*signatures) {
    // An unsigned feed with no keys given produces no line or warning at all.
    if (keys) report.warnings.push_back(feed_name + " is not signed: installs with keys refuse it");
  } else if (!keys) {
    report.lines.push_back("        " + feed_name + ": signature not checked: no public key given");
  } else {
    check_signatures(feed_name, text, **signatures, *keys, report);
  }
  // A malformed signature counts as signed, so problems with its members become failures rather
  // than warnings.
  const bool is_signed = !signatures || *signatures;
  check_signed_members(feed_name, text, feed, is_signed, report);
}

void verify_feed(const fs::path& feed_path, const std::optional<std::vector<PublicKey>>& keys,
                 VerifyReport& report) {
  const std::string feed_name = feed_path.filename().string();
  auto text = read_whole_file(feed_path);
  Result<QuaystepAssetFeed> feed =
      text ? read_feed(*text) : std::unexpected(Error::other(text.error().message));
  if (!feed) {
    report.failures.push_back(feed_name + ": " + feed.error().to_string());
    return;
  }
  for (std::size_t i = 0; i < feed->Assets.size(); ++i) {
    const QuaystepAsset& asset = feed->Assets[i];
    const std::string label = feed_name + " asset " + std::to_string(i + 1) + " (" +
                              debug_quote(asset.FileName) + ")";
    std::vector<std::string> failures;
    // A FileName with a folder part, such as "../App-1.1.0-full.nupkg", is never opened: joined to
    // the feed's folder it could point outside it.
    if (!is_plain_file_name(asset.FileName)) {
      failures.push_back("file name is not a plain file name");
    } else {
      failures = asset_failures(feed_path.parent_path() / asset.FileName, asset);
    }
    // Both status prefixes are eight characters wide, so the labels line up. The details go to
    // report.failures under the same label.
    report.lines.push_back(std::string(failures.empty() ? "ok      " : "FAILED  ") + label + " " +
                           asset.Type + " " + asset.Version);
    for (const std::string& failure : failures) report.failures.push_back(label + ": " + failure);
  }
  // feed_errors is given the raw text length, which it measures against the size clients read.
  for (const std::string& error : feed_errors(*feed, text->size())) {
    report.failures.push_back(feed_name + ": " + error);
  }
  for (const std::string& warning : feed_warnings(*feed)) {
    report.warnings.push_back(feed_name + " " + warning);
  }
  // The signing checks run even when some assets failed, so that one run reports everything.
  verify_signing(feed_path, *text, *feed, keys, report);
  // The asset count adds up across all feeds.
  report.assets += feed->Assets.size();
}

constexpr const char* kVerifyHelp =
    "usage: quaystep verify RELEASES [--keys KEYFILE]\n"
    "\n"
    "Checks every asset of every feed releases.*.json in the folder RELEASES:\n"
    "the file is present beside the feed, its size, SHA1 and SHA256 are the\n"
    "feed's, every ZIP entry reads whole with a matching CRC, and the manifest's\n"
    "id and version are the feed's PackageId and Version; and that each feed\n"
    "holds one package id and is no longer than the 10 MiB clients read.\n"
    "A signed feed (releases.C.json.sig beside it) is checked as installs with\n"
    "keys check it: every signature line against the public keys of KEYFILE\n"
    "(the install's quaystep-keys.pub; without it: \"signature not checked: no\n"
    "public key given\"), Expires (expired: an error; within 3 days: a\n"
    "warning), Serial, and PackageId and Channel naming the feed's application\n"
    "and channel. Also prints the warnings \"inspect\" gives for each feed.\n"
    "Run it before publishing.\n"
    "\n"
    "Exit status: 0 all verified, 1 something failed (or no feed), 2 bad\n"
    "command line, 3 verified with warnings.\n";

}  // namespace

std::expected<VerifyReport, std::string> verify_releases(
    const fs::path& releases, const std::optional<std::vector<PublicKey>>& keys) {
  auto feeds = list_feeds(releases);
  if (!feeds) return std::unexpected(feeds.error());
  // A folder with no feed is an error, so verify cannot pass when it is pointed at the wrong
  // folder.
  if (feeds->empty()) {
    return std::unexpected("no feed (releases.CHANNEL.json) in " + display_path(releases));
  }
  VerifyReport report;
  // Feeds are checked in sorted order, so their lines, failures and warnings appear in that order.
  for (const fs::path& feed : *feeds) verify_feed(feed, keys, report);
  report.feeds = feeds->size();
  return report;
}

namespace {

std::expected<int, ToolError> verify_command(const ParsedArgs& args) {
  // Exactly one positional argument, the releases folder, is accepted.
  if (auto ok = expect_positional(args, 1, "expected one releases folder"); !ok) {
    return std::unexpected(ok.error());
  }
  // When --keys is absent, `*keys` is empty and signatures go unchecked.
  auto keys = read_keys_option(args);
  if (!keys) return std::unexpected(keys.error());
  auto report = verify_releases(args.positional[0], *keys);
  if (!report) return std::unexpected(ToolError{ErrorKind::input, report.error()});
  for (const std::string& line : report->lines) std::printf("%s\n", line.c_str());
  for (const std::string& failure : report->failures) std::printf("error: %s\n", failure.c_str());
  for (const std::string& warning : report->warnings) std::printf("warning: %s\n", warning.c_str());
  std::printf("%zu assets in %zu feeds: %zu errors, %zu warnings\n", report->assets,
              report->feeds, report->failures.size(), report->warnings.size());
  // Failures outrank warnings: a report that has both exits with kExitFailure.
  if (!report->failures.empty()) return kExitFailure;
  return report->warnings.empty() ? kExitOk : kExitWarnings;
}

}  // namespace

const Command kVerifyCommand{
    .name = "verify",
    .summary = "check every package of a releases folder against its feeds",
    .help = kVerifyHelp,
    .options = {{"--keys"}, {}},
    .run = verify_command,
};

}  // namespace quaystep::tool
