/*
 * Implements "quaystep check". It builds an UpdateManager for an install tree, either located by
 * the library from this process or laid out from an explicit --root. It then runs the engine's
 * feed fetch and update check, and turns each fact into a labelled report line. check_install
 * summarizes the feed's assets, signatures and release controls, then explains the outcome of
 * check_for_updates. Any engine error ends the report and becomes its error text, with the feed's
 * URL added. check_command parses the command line, sends engine logging to stderr (at warn level
 * unless the log variable sets another), prints the lines, and is registered through
 * kCheckCommand.
 */
#include "tools/quaystep/check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "format/bundle.h"
#include "format/freshness.h"
#include "engine/locator.h"
#include "base/log_env.h"
#include "engine/manager.h"
#include "format/semver.h"
#include "format/signature.h"
#include "engine/sources.h"
#include "base/text.h"
#include "release/atomic_file.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/release_controls.h"

namespace quaystep::tool {
using release::read_whole_file;
namespace fs = std::filesystem;

namespace {

// The explicit layout of an install tree: what the locator would find if
// the application ran from root/usr/bin.
std::expected<QuaystepLocatorConfig, std::string> layout_of(const fs::path& root) {
  QuaystepLocatorConfig config;
  config.bin_dir = root / "usr" / "bin";
  // The updater and the manifest are both expected in root/usr/bin.
  config.update_path = config.bin_dir / "UpdateNix";
  config.manifest_file = config.bin_dir / "sq.version";
  const char* appimage = std::getenv("APPIMAGE");
  // A set, non-empty APPIMAGE variable names the image path. Otherwise the root folder is used as
  // the image path.
  config.appimage_path = appimage != nullptr && *appimage ? fs::path(appimage) : root;
  // The manifest is read here only to learn the id, which names the packages folder. A missing or
  // unreadable file ends the check with the reader's message, and a bad manifest gets its path
  // prefixed.
  auto text = read_whole_file(config.manifest_file);
  if (!text) return std::unexpected(text.error().message);
  Result<Manifest> manifest = read_manifest_from_string(*text);
  if (!manifest) {
    return std::unexpected(display_path(config.manifest_file) + ": " + manifest.error().to_string());
  }
  // For example, id MyApp gives /var/tmp/quaystep/MyApp/packages. This is the folder the report
  // names when it finds no local base package.
  config.packages_dir = fs::path("/var/tmp/quaystep") / manifest->id / "packages";
  return config;
}

// For example: "App-1.1.0-full.nupkg (1.1.0, 5120 bytes)".
std::string asset_line(const QuaystepAsset& a) {
  return a.FileName + " (" + a.Version + ", " + std::to_string(a.Size) + " bytes)";
}

// The newest full release of the feed with a valid version and the
// installed id, as text: the check passes over other applications' assets.
std::string newest_full(const QuaystepAssetFeed& feed, const std::string& id) {
  // Compares parsed versions, not text, so 1.10.0 beats 1.9.0. The type "full" matches in any
  // case, so "Full" counts too. Assets with a version that does not parse are skipped, and the
  // result is "none" when no asset qualifies.
  std::optional<Version> best;
  for (const QuaystepAsset& a : feed.Assets) {
    if (a.PackageId != id || !ascii_iequals(a.Type, "full")) continue;
    auto v = parse_version(a.Version);
    if (v && (!best || *best < *v)) best = std::move(*v);
  }
  return best ? to_string(*best) : "none";
}

// Of the engine's error texts only an HTTP status names its URL (a feed
// that does not read, or a refused signature, does not), and callers of the
// library rely on them as they are: the tool adds the feed's URL.
std::string feed_failure(const std::string& base_url, const std::string& channel,
                         const Error& error) {
  // Resolves the feed file name, releases.CHANNEL.json, against the base URL, giving the full feed
  // address that the tests expect at the start of the message. If resolving fails, the bare base
  // URL is shown instead.
  Result<std::string> url = HttpSource(base_url).resolve("releases." + channel + ".json");
  return "feed " + (url ? *url : base_url) + ": " + error.to_string();
}

// Whether and how the feed was proven; without trusted keys, whether the
// server signs it anyway (so that adding keys to the install would work).
// One line per signature line: the one that proved the feed, and what the
// others are, against the install's keys.
std::vector<std::string> signature_lines(const UpdateManager& manager, const std::string& channel,
                                         const std::optional<FeedTrust>& trust) {
  // Fetches a file of the channel's release through the manager's own source, locator manifest and
  // staged user id. The signature suffix gives the signature file and an empty suffix gives the
  // feed itself, each capped at max_bytes.
  auto fetch = [&](std::string_view suffix, std::size_t max_bytes) {
    return manager.source().get_release_file(channel, manager.locator().get_manifest(),
                                             manager.locator().get_staged_user_id(), suffix,
                                             max_bytes);
  };
  const Result<std::string> text = fetch(kSignatureSuffix, kMaxSignatureFileBytes);
  std::optional<std::vector<FeedSignature>> signatures;
  if (text) {
    // A signature file that cannot be fetched leaves text holding the error. One that does not
    // parse leaves signatures empty. The branches below report these two cases differently.
    if (auto parsed = parse_signatures(*text)) signatures = std::move(*parsed);
  }
  std::vector<std::string> lines;
  // Without a FeedTrust, nothing was proven. The lines show only what the server offers: the fetch
  // error, "malformed", or one line per signature's key id, each marked as not checked.
  if (!trust) {
    const std::string not_checked = std::string("not checked: the install has no usr/bin/") +
                                    std::string(kTrustedKeysFileName);
    if (!text) return {"none (" + text.error().to_string() + "; " + not_checked + ")"};
    if (!signatures) return {"malformed (" + not_checked + ")"};
    for (const FeedSignature& s : *signatures) {
      lines.push_back("by key " + s.key_id + " (" + not_checked + ")");
    }
    return lines;
  }
  // The first line is the signature the engine accepted, for example "valid, by key K (release),
  // serial 2, expires ...". The bracketed comment is left out when the key has none.
  lines.push_back("valid, by key " + trust->key_id +
                  (trust->key_comment.empty() ? "" : " (" + trust->key_comment + ")") +
                  ", serial " + std::to_string(trust->serial) + ", expires " +
                  format_utc(trust->expires));
  // If the signature file cannot be fetched or parsed at this point, only the accepted line is
  // shown.
  if (!signatures) return lines;
  std::vector<PublicKey> keys;
  const fs::path key_file = manager.locator().get_bin_dir() / kTrustedKeysFileName;
  // An unreadable or unparsable key file leaves keys empty, so every other signature reads as "not
  // in the install's key file".
  if (auto key_text = read_whole_file(key_file)) keys = parse_public_keys(*key_text).value_or(keys);
  // The feed text is fetched again so the other signatures can be verified against it. If that
  // fetch fails, a signature whose key is known is reported as not matching the feed.
  const Result<std::string> feed = fetch("", kTextBodyLimit);
  for (const FeedSignature& s : *signatures) {
    // Any signature line with the accepted key id is skipped, because the first line already
    // covers it.
    if (s.key_id == trust->key_id) continue;
    std::string what = "not in the install's key file";
    // When several keys share the id, the last matching key decides the verdict.
    for (const PublicKey& key : keys) {
      if (key_id(key) != s.key_id) continue;
      what = feed && verify_signature(*feed, s, key) ? "valid" : "does not match the feed";
    }
    lines.push_back("also by key " + s.key_id + ": " + what);
  }
  return lines;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> check_install(const CheckOptions& o) {
  std::optional<QuaystepLocatorConfig> config;
  // With --root, the layout is built from the tree. Without it, config stays empty and
  // UpdateManager::create locates the install itself.
  if (o.root) {
    auto layout = layout_of(*o.root);
    if (!layout) return std::unexpected(layout.error());
    config = std::move(*layout);
  }
  ManagerOptions options;
  options.explicit_channel = o.channel;
  options.allow_downgrade = o.allow_downgrade;
  Result<UpdateManager> manager = UpdateManager::create(HttpSource(o.url), options, config);
  // The hint is added only when the install was located automatically. With --root the caller
  // already chose the tree.
  if (!manager && !o.root) {
    // Located from this program, which is seldom inside the install.
    return std::unexpected(manager.error().to_string() +
                           "\n(quaystep check looked for the install around itself; pass --root "
                           "INSTALL_ROOT, the install's mount root holding usr/bin/sq.version)");
  }
  if (!manager) return std::unexpected(manager.error().to_string());

  std::vector<std::string> lines;
  const QuaystepLocator& locator = manager->locator();
  const Manifest installed = locator.get_manifest();
  // All fetches below use this channel. The channel line names its source from the same inputs:
  // --channel first, then the manifest's channel, otherwise the default.
  const std::string channel = manager->get_practical_channel();
  lines.push_back("installed  " + installed.id + " " + manager->get_current_version_as_string() +
                  " at " + display_path(locator.get_bin_dir()));
  lines.push_back("channel    " + channel + " (" +
                  (o.channel ? "from --channel"
                             : installed.channel.empty() ? "default: the manifest names none"
                                                         : "from the installed manifest") +
                  ")");
  // The feed is fetched and its signature checked here. A refusal, such as an HTTP status, a
  // replayed serial or a signature that does not match, ends the report with the feed's URL
  // prefixed.
  Result<CheckedFeed> checked = manager->get_checked_release_feed();
  if (!checked) return std::unexpected(feed_failure(o.url, channel, checked.error()));
  const QuaystepAssetFeed& feed = checked->feed;
  // Assets with another package id are counted so the feed line can say how many the check passes
  // over. For example, 3 assets with 2 foreign ones give "3 assets (2 of another package id than
  // ID, ignored)".
  const auto foreign = std::ranges::count_if(
      feed.Assets, [&installed](const QuaystepAsset& a) { return a.PackageId != installed.id; });
  lines.push_back("feed       " + o.url + " releases." + channel + ".json: " +
                  std::to_string(feed.Assets.size()) + " assets" +
                  (foreign == 0 ? std::string()
                                : " (" + std::to_string(foreign) + " of another package id than " +
                                      installed.id + ", ignored)") +
                  ", newest full release " + newest_full(feed, installed.id));
  for (const std::string& line : signature_lines(*manager, channel, checked->trust)) {
    lines.push_back("signature  " + line);
  }
  // The controls as installs read them, from the text; with --root, this
  // install's place in each staged release.
  const Result<std::string> feed_text =
      checked->text.empty()
          ? manager->source().get_release_file(channel, installed, locator.get_staged_user_id(), "",
                                               kTextBodyLimit)
          : Result<std::string>(checked->text);
  if (feed_text) {
    std::optional<std::string> staging_id;
    // The staged user id is passed only with --root, so the report says whether this install falls
    // inside each rollout share. A located install gets the controls without that verdict.
    if (o.root) staging_id = locator.get_staged_user_id();
    const ControlReport controls =
        describe_release_controls(*feed_text, unix_seconds_now(), staging_id);
    for (const std::string& line : controls.lines) lines.push_back("release    " + line);
    for (const std::string& line : controls.warnings) lines.push_back("warning    " + line);
  }
  lines.push_back(std::string("downgrade  ") + (o.allow_downgrade ? "allowed" : "not allowed"));

  // The decision comes from the engine's own check. Its error is wrapped the same way as the feed
  // error above.
  Result<CheckOutcome> outcome = manager->check_for_updates();
  if (!outcome) return std::unexpected(feed_failure(o.url, channel, outcome.error()));
  // The line names the installed id because only assets with that id count. The note about foreign
  // releases appears only when some exist.
  if (std::holds_alternative<NoRemoteRelease>(*outcome)) {
    lines.push_back("decision   no remote release: the feed lists no full release of " +
                    installed.id + " with a valid version" +
                    (foreign == 0 ? std::string() : " (its other releases are another application's)"));
  } else if (std::holds_alternative<UpToDate>(*outcome)) {
    lines.push_back("decision   up to date: nothing newer" +
                    std::string(o.allow_downgrade ? "" : " (an older release needs "
                                                         "--allow-downgrade)"));
  } else {
    // The remaining outcome is UpdateFound. Its UpdateInfo supplies the target, the optional local
    // base and the deltas.
    const UpdateInfo& info = std::get<UpdateFound>(*outcome).info;
    lines.push_back("decision   " + std::string(info.Downgrade ? "downgrade" : "update") + " to " +
                    info.TargetAsset.Version);
    lines.push_back("  target   " + asset_line(info.TargetAsset));
    // BaseAsset is the local full package the deltas would start from. Without one, the line names
    // the packages folder that holds no older full package.
    lines.push_back(info.BaseAsset
                        ? "  base     local " + asset_line(*info.BaseAsset)
                        : "  base     none (no older full package in " +
                              display_path(locator.get_packages_dir()) + ")");
    if (info.DeltaAssets.empty()) {
      lines.push_back("  deltas   none: the full package will be downloaded");
    } else {
      for (const QuaystepAsset& d : info.DeltaAssets) lines.push_back("  delta    " + asset_line(d));
      // why_not_deltas gives a reason when the full package is taken over existing deltas, for
      // example "they are N bytes together, the full package N" when the deltas are no smaller. No
      // reason means the delta path is used.
      const std::optional<std::string> why_not = manager->why_not_deltas(info);
      lines.push_back(why_not ? "  way      full package, not the deltas: " + *why_not
                              : "  way      delta: the updater rebuilds the full package from the base");
    }
  }
  return lines;
}

namespace {

constexpr const char* kCheckHelp =
    "usage: quaystep check --url URL [--channel C] [--allow-downgrade] [--root INSTALL_ROOT]\n"
    "\n"
    "Runs the update check of the engine against the server at URL for the\n"
    "application installed under INSTALL_ROOT (the AppImage's mount root, with\n"
    "usr/bin/UpdateNix and usr/bin/sq.version; default: located from this\n"
    "program, as the library does) and prints the decision and why: channel,\n"
    "installed and newest versions, the staged and withdrawn releases (and\n"
    "whether this install is in each share), the local base package and the\n"
    "deltas, and the feed's signature: when the install holds usr/bin/quaystep-keys.pub\n"
    "the feed must be signed by one of its keys (key, serial and expiry shown).\n"
    "--channel C         use channel C instead of the installed one\n"
    "--allow-downgrade   an older release (or the same from another channel) may be offered\n"
    "\n"
    "Exit status: 0 checked, 1 the check failed, 2 bad command line.\n";

std::expected<int, ToolError> check_command(const ParsedArgs& args) {
  // No positional arguments are accepted. This and a missing --url are command-line faults, and
  // the tests see exit status 2 for them.
  if (auto ok = expect_positional(args, 0, "unexpected argument"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = require_options(args, {"--url"}); !ok) return std::unexpected(ok.error());
  CheckOptions options;
  // require_options has just ensured that --url has a value.
  options.url = *args.value("--url");
  options.channel = args.value("--channel");
  options.allow_downgrade = args.flag("--allow-downgrade");
  // Without --root, options.root stays empty and check_install lets the library locate the
  // install.
  if (auto root = args.value("--root")) options.root = *root;
  // What the engine warns of (a record of accepted serials that cannot be
  // written, a refused packages directory) belongs to what check explains;
  // QUAYSTEP_LOG asks for more, as in the library.
  const char* level = std::getenv(log::kLogEnvVariable);
  // Engine warnings go to stderr at warn level by default, apart from the report on stdout. A set,
  // non-empty log variable chooses another level.
  log::install_log_sink_for(level != nullptr && *level != '\0' ? level : "warn", STDERR_FILENO);
  auto report = check_install(options);
  // Any report failure becomes ErrorKind::failed, which the help lists as exit status 1.
  if (!report) return std::unexpected(ToolError{ErrorKind::failed, report.error()});
  for (const std::string& line : *report) std::printf("%s\n", line.c_str());
  return kExitOk;
}

}  // namespace

// Options that take a value are listed first and flags second. --allow-downgrade is the only flag.
const Command kCheckCommand{
    .name = "check",
    .summary = "run the update check against a server for an install tree",
    .help = kCheckHelp,
    .options = {{"--url", "--channel", "--root"}, {"--allow-downgrade"}},
    .run = check_command,
};

}  // namespace quaystep::tool
