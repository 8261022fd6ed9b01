/*
 * Implements the rollout, pull and prune commands that edit one channel's feed in a RELEASES
 * folder, plus the text and planning helpers they share. Each command checks its options, takes
 * the folder lock, prepares signing and reads the feed. It then builds new feed text with
 * with_rollout, with_withdrawn, or plan_prune and remove_assets, and prints the outcome. publish
 * writes the file atomically and signs it again when signing was set up. Text that comes out equal
 * is reported and not written.
 */
#include "tools/quaystep/release_controls.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/text.h"
#include "format/feed.h"
#include "format/freshness.h"
#include "format/rollout.h"
#include "format/semver.h"
#include "release/atomic_file.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/releases_lock.h"
#include "tools/quaystep/sign.h"

namespace quaystep::tool {
namespace fs = std::filesystem;
using release::read_whole_file;
using release::write_file_atomically;

// Sets or clears the Rollout member of one release; an empty json passes no value, which is how
// --resume reaches it.
std::expected<std::string, std::string> with_rollout(std::string_view text,
                                                     std::string_view version,
                                                     std::string_view json) {
  std::optional<std::string> value;
  if (!json.empty()) value = std::string(json);
  return edit_release_member(text, version, kRolloutMember, value);
}

std::expected<std::string, std::string> with_withdrawn(std::string_view text,
                                                       std::string_view version) {
  auto current = feed_member_json(text, "withdrawn");
  if (!current) return std::unexpected(current.error());
  Result<std::vector<std::string>> listed = read_withdrawn(current->value_or(""));
  if (!listed) return std::unexpected(listed.error().to_string());
  // A version already listed gives back the text as it was, so the caller's equality check reports
  // it unchanged.
  if (std::ranges::find(*listed, version) != listed->end()) return std::string(text);
  listed->emplace_back(version);
  // Rebuilds the whole array with the new version last, each element quoted again, e.g. ["1.2.0"]
  // becomes ["1.2.0", "1.3.0"].
  std::string json = "[";
  for (std::size_t i = 0; i < listed->size(); ++i) {
    json += (i > 0 ? ", " : "") + json_quote((*listed)[i]);
  }
  json += "]";
  return edit_feed_text(text, {MemberValue{kWithdrawnMember, json}}, {});
}

PrunePlan plan_prune(const QuaystepAssetFeed& feed, const std::vector<std::string>& withdrawn,
                     const std::vector<bool>& staged, std::size_t keep) {
  std::vector<Version> fulls;
  std::optional<Version> newest_for_all;
  for (std::size_t i = 0; i < feed.Assets.size(); ++i) {
    const QuaystepAsset& asset = feed.Assets[i];
    if (!ascii_iequals(asset.Type, "full")) continue;
    auto version = parse_version(asset.Version);
    if (!version || std::ranges::find(withdrawn, asset.Version) != withdrawn.end()) continue;
    if (std::ranges::find(fulls, *version) == fulls.end()) fulls.push_back(*version);
    // An index past the end of staged counts as offered to everyone.
    const bool for_all = i >= staged.size() || !staged[i];
    if (for_all && (!newest_for_all || *version > *newest_for_all)) newest_for_all = *version;
  }
  PrunePlan plan;
  // With no full release or keep 0 the plan is empty and oldest_kept stays empty, which prune
  // prints as (none).
  if (fulls.empty() || keep == 0) return plan;
  std::ranges::sort(fulls, std::greater<>());
  // With fewer full versions than keep, the oldest of them becomes the boundary, so no full
  // release is dropped.
  Version oldest = fulls[std::min(keep, fulls.size()) - 1];
  // Lowering the boundary to the newest full release offered to all leaves installs outside a
  // staged share a release they can still take.
  if (newest_for_all && *newest_for_all < oldest) oldest = *newest_for_all;
  plan.oldest_kept = to_string(oldest);
  for (std::size_t i = 0; i < feed.Assets.size(); ++i) {
    const QuaystepAsset& asset = feed.Assets[i];
    auto version = parse_version(asset.Version);
    // Assets whose version does not parse are never dropped; withdrawn ones are judged by their
    // version like any other.
    if (!version) continue;
    // A delta of the oldest kept release leads from one that goes.
    const bool full = ascii_iequals(asset.Type, "full");
    if (*version < oldest || (!full && *version == oldest)) plan.removed.push_back(i);
  }
  return plan;
}

// Wall-clock seconds since the epoch; used both to stamp a ramp's start and to judge how far a
// rollout has gone.
std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives one line per asset that carries a Rollout, then a withdrawn line. With a staging_id, each
// well-formed rollout line also says whether that install's cohort point is admitted. If the feed
// text fails to read, the lines gathered so far come back without the withdrawn check.
ControlReport describe_release_controls(std::string_view feed_text, std::int64_t now,
                                        const std::optional<std::string>& staging_id) {
  ControlReport report;
  FeedDocument document{ReceivedText(feed_text)};
  Result<std::size_t> read = document.read([&](std::size_t, const AssetView& asset) {
    if (asset.Rollout.empty()) return;
    const Rollout rollout = read_rollout(asset.Rollout);
    const std::string label =
        std::string(asset.Type) + " " + std::string(asset.Version);
    // A malformed rollout adds a warning, and its line below is still added.
    if (rollout.kind == Rollout::Kind::Malformed) {
      report.warnings.push_back(label + ": its Rollout is malformed (" + rollout.problem +
                                "): no install is offered it");
    }
    std::string line = "rollout " + label + ": " + describe_rollout(rollout, now);
    if (staging_id && rollout.kind != Rollout::Kind::Malformed) {
      const std::uint64_t point = cohort_point(*staging_id, asset.Version);
      char why[96];
      // The point is divided by 2^64 to show it as a fraction below 1, beside the current share
      // scaled to the same range.
      std::snprintf(why, sizeof why, " (its place %.4f %s %.4f)",
                    static_cast<double>(point) / 18446744073709551616.0,
                    rollout_admits(rollout, point, now) ? "lies below" : "is not below",
                    rollout_percent(rollout, now) / 100);
      line += std::string("; this install is ") +
              (rollout_admits(rollout, point, now) ? "in" : "not in") + why;
    }
    report.lines.push_back(std::move(line));
  });
  if (!read) return report;
  Result<std::vector<std::string>> withdrawn = read_withdrawn(document.withdrawn());
  // An unreadable withdrawn list becomes a warning rather than ending the report.
  if (!withdrawn) {
    report.warnings.push_back(withdrawn.error().to_string() +
                              ": every update check of this channel fails");
  } else if (!withdrawn->empty()) {
    std::string line = "withdrawn";
    for (const std::string& version : *withdrawn) line += " " + version;
    report.lines.push_back(std::move(line));
  }
  return report;
}

namespace {

ToolError usage(std::string message) { return ToolError{ErrorKind::usage, std::move(message)}; }

// The channel's feed as the command found it, under the folder's lock.
struct OpenFeed {
  fs::path dir;
  std::string channel;
  fs::path path;
  std::string text;
  QuaystepAssetFeed records;
};

// Checks the command line and builds the feed path but reads nothing, so it can run before the
// lock is taken.
std::expected<OpenFeed, ToolError> open_feed(const ParsedArgs& args,
                                             std::initializer_list<std::string_view> required) {
  if (auto ok = expect_positional(args, 1, "expected one RELEASES folder"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = require_options(args, required); !ok) return std::unexpected(ok.error());
  OpenFeed feed;
  feed.dir = args.positional[0];
  // Dereferenced on the strength of the require_options check above, which the callers give
  // --channel.
  feed.channel = *args.value("--channel");
  // The channel becomes part of a file name, so it must pass is_safe_name first.
  if (!is_safe_name(feed.channel)) {
    return std::unexpected(
        ToolError{ErrorKind::bad_argument, "invalid channel " + debug_quote(feed.channel)});
  }
  feed.path = feed.dir / feed_file_name(feed.channel);
  return feed;
}

// Reads the feed; the caller holds the lock.
std::expected<void, ToolError> read_open_feed(OpenFeed& feed) {
  auto text = read_whole_file(feed.path);
  if (!text) return std::unexpected(ToolError{ErrorKind::input, text.error().message});
  Result<QuaystepAssetFeed> records = read_feed(*text);
  if (!records) {
    return std::unexpected(ToolError{ErrorKind::input, display_path(feed.path) + ": " +
                                                           records.error().to_string()});
  }
  // Both fields are set only after reading and parsing succeed, so a failure leaves feed as it
  // was.
  feed.text = std::move(*text);
  feed.records = std::move(*records);
  return {};
}

// The version text as installs compare it, or a bad-argument error.
std::expected<std::string, ToolError> version_option(const ParsedArgs& args) {
  const std::string text = *args.value("--version");
  auto version = parse_version(text);
  if (!version) {
    return std::unexpected(
        ToolError{ErrorKind::bad_argument, "invalid version " + debug_quote(text)});
  }
  // The feed gets to_string of the parsed version, not the text as typed.
  return to_string(*version);
}

std::expected<std::uint64_t, ToolError> whole_option(const ParsedArgs& args, std::string_view name,
                                                     std::uint64_t low, std::uint64_t high) {
  const std::string text = *args.value(name);
  std::uint64_t value = 0;
  // At most six digits keeps stoull clear of overflow and caps any value at 999999; empty, signed
  // or spaced text fails as a usage error.
  const bool digits = !text.empty() && text.size() <= 6 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) value = std::stoull(text);
  if (!digits || value < low || value > high) {
    return std::unexpected(usage(std::string(name) + " takes a whole number from " +
                                 std::to_string(low) + " to " + std::to_string(high)));
  }
  return value;
}

// Writes the changed feed and signs it again when it was signed.
std::expected<int, ToolError> publish(const OpenFeed& feed, const PackSigning& signing,
                                      const std::string& text, const char* command) {
  // The feed is written before signing, so if signing then fails the file already holds the new
  // text, as the error message says.
  if (auto written = write_file_atomically(feed.path, text); !written) {
    return std::unexpected(ToolError{ErrorKind::failed, written.error().message});
  }
  // A feed with no signing options is left unsigned and the command ends here.
  if (!signing.options) return kExitOk;
  auto result = sign_feed(*signing.options, signing.previous_serial);
  if (!result) {
    return std::unexpected(ToolError{
        ErrorKind::failed, "the feed is changed, but signing failed: " + result.error() +
                               "; installs with keys refuse it until it is signed again"});
  }
  std::printf("  signed, serial %llu, expires %s\n",
              static_cast<unsigned long long>(result->serial), format_utc(result->expires).c_str());
  // Keys left out only produce a warning on stderr; the exit status stays OK.
  const std::string warning = left_out_warning(result->dropped_key_ids, result->key_ids);
  if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", command, warning.c_str());
  return kExitOk;
}


constexpr const char* kRolloutHelp =
    "usage: quaystep rollout RELEASES --channel C --version V\n"
    "                        (--percent P | --ramp DAYS | --pause | --resume)\n"
    "                        [--sign KEYFILE ... [--expires-in DAYS] [--new-key]]\n"
    "\n"
    "Stages the full release V of RELEASES/releases.C.json. Each install draws\n"
    "its own place per release from its staging id; a share that grows keeps\n"
    "every install it held.\n"
    "--percent P    offer V to P percent of installs (0 to 100)\n"
    "--ramp DAYS    offer V to a share rising from 0 now to everyone in DAYS days\n"
    "--pause        offer V to no one (installs that have it keep it)\n"
    "--resume       offer V to everyone\n"
    "Installs outside the share are offered the newest release they may take.\n"
    "A signed feed is signed again with --sign KEYFILE, as pack does.\n"
    "\n"
    "Exit status: 0 done, 1 failed or refused, 2 bad command line.\n";

std::expected<int, ToolError> rollout_command(const ParsedArgs& args) {
  auto feed = open_feed(args, {"--channel", "--version"});
  if (!feed) return std::unexpected(feed.error());
  auto version = version_option(args);
  if (!version) return std::unexpected(version.error());
  // Counts the forms given, so --percent with --pause gives 2 and neither gives 0, and both are
  // refused.
  const int forms = args.value("--percent").has_value() + args.value("--ramp").has_value() +
                    args.flag("--pause") + args.flag("--resume");
  if (forms != 1) return std::unexpected(usage("give one of --percent, --ramp, --pause, --resume"));
  std::string json;
  if (args.value("--percent")) {
    auto percent = whole_option(args, "--percent", 0, 100);
    if (!percent) return std::unexpected(percent.error());
    // For example, --percent 25 gives {"Percent": 25}.
    json = "{\"Percent\": " + std::to_string(*percent) + "}";
  } else if (args.value("--ramp")) {
    auto days = whole_option(args, "--ramp", 1, kMaxRolloutDays);
    if (!days) return std::unexpected(days.error());
    // The ramp starts now, stamped as UTC text, and runs for the given number of days, from 1 up
    // to kMaxRolloutDays.
    json = "{\"Start\": " + json_quote(format_utc(unix_seconds_now())) +
           ", \"Days\": " + std::to_string(*days) + "}";
  } else if (args.flag("--pause")) {
    json = "{\"Percent\": 0}";
  }

  // The lock is taken before signing is prepared and the feed is read, so the text edited is the
  // text on disk while this command holds the lock.
  auto lock = ReleasesLock::acquire(feed->dir, "quaystep rollout");
  if (!lock) return std::unexpected(ToolError{ErrorKind::failed, lock.error()});
  auto signing = prepare_pack_signing(args, feed->dir, feed->channel);
  if (!signing) return std::unexpected(signing.error());
  if (auto read = read_open_feed(*feed); !read) return std::unexpected(read.error());
  auto text = with_rollout(feed->text, *version, json);
  if (!text) return std::unexpected(ToolError{ErrorKind::input, text.error()});
  const std::int64_t now = unix_seconds_now();
  // The description comes from the requested json, not from the feed text after editing.
  std::printf("release %s of channel %s: %s\n", version->c_str(), feed->channel.c_str(),
              describe_rollout(read_rollout(json), now).c_str());
  // Equal text means nothing is written and nothing is signed again.
  if (*text == feed->text) {
    std::printf("  unchanged\n");
    return kExitOk;
  }
  return publish(*feed, *signing, *text, "quaystep rollout");
}

constexpr const char* kPullHelp =
    "usage: quaystep pull RELEASES --channel C --version V\n"
    "                     [--sign KEYFILE ... [--expires-in DAYS] [--new-key]]\n"
    "\n"
    "Withdraws V from RELEASES/releases.C.json: adds it to the feed's\n"
    "Withdrawn list. No install is offered V again; installs running V are\n"
    "offered the newest release that is not withdrawn, even when it is older,\n"
    "and a downloaded V that was not applied yet is removed. The package files\n"
    "stay (prune removes them). A signed feed is signed again with --sign.\n"
    "\n"
    "Exit status: 0 done, 1 failed or refused, 2 bad command line.\n";

std::expected<int, ToolError> pull_command(const ParsedArgs& args) {
  auto feed = open_feed(args, {"--channel", "--version"});
  if (!feed) return std::unexpected(feed.error());
  auto version = version_option(args);
  if (!version) return std::unexpected(version.error());
  auto lock = ReleasesLock::acquire(feed->dir, "quaystep pull");
  if (!lock) return std::unexpected(ToolError{ErrorKind::failed, lock.error()});
  auto signing = prepare_pack_signing(args, feed->dir, feed->channel);
  if (!signing) return std::unexpected(signing.error());
  if (auto read = read_open_feed(*feed); !read) return std::unexpected(read.error());
  auto text = with_withdrawn(feed->text, *version);
  if (!text) return std::unexpected(ToolError{ErrorKind::input, text.error()});
  // What installs on the pulled version go to.
  std::optional<Version> fallback;
  // The fallback is the newest full release whose version text differs from V, taken from the
  // records read before the edit.
  for (const QuaystepAsset& asset : feed->records.Assets) {
    auto v = parse_version(asset.Version);
    if (!v || !ascii_iequals(asset.Type, "full") || asset.Version == *version) continue;
    if (!fallback || *v > *fallback) fallback = *v;
  }
  std::printf("withdrew %s from channel %s\n", version->c_str(), feed->channel.c_str());
  std::printf("  installs on it are offered %s\n",
              fallback ? to_string(*fallback).c_str() : "nothing (no other full release)");
  // with_withdrawn returns the text as it was when V is already listed.
  if (*text == feed->text) {
    std::printf("  unchanged: it was withdrawn already\n");
    return kExitOk;
  }
  return publish(*feed, *signing, *text, "quaystep pull");
}

constexpr const char* kPruneHelp =
    "usage: quaystep prune RELEASES --channel C --keep N [--apply]\n"
    "                      [--sign KEYFILE ... [--expires-in DAYS] [--new-key]]\n"
    "\n"
    "Drops old releases from RELEASES/releases.C.json: keeps the N newest full\n"
    "releases that are not withdrawn, every release above the oldest of them\n"
    "and the deltas between them; then deletes the package files of the\n"
    "dropped releases that no feed of RELEASES names any more. The Withdrawn\n"
    "list stays. Without --apply it only prints what it would do. A signed\n"
    "feed is signed again with --sign.\n"
    "\n"
    "Exit status: 0 done, 1 failed or refused, 2 bad command line.\n";

// The file names every feed of the folder but `channel`'s names.
std::expected<std::set<std::string>, ToolError> names_in_other_feeds(const fs::path& dir,
                                                                     const std::string& channel) {
  // channel_of_feed_file picks out feed files by name and gives their channel; the caller's own
  // channel is skipped.
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ToolError{ErrorKind::input, "cannot read " + display_path(dir)});
  // An error while stepping through the folder ends the listing, so no file is deleted on a
  // partial view.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ToolError{ErrorKind::input, "cannot read " + display_path(dir)});
    const std::optional<std::string> other = channel_of_feed_file(it->path().filename().string());
    if (!other || *other == channel) continue;
    auto text = read_whole_file(it->path());
    Result<QuaystepAssetFeed> records =
        text ? read_feed(*text) : Result<QuaystepAssetFeed>(fail(Error::other(text.error().message)));
    // A feed that cannot be read might name any file: nothing is deleted.
    if (!records) {
      return std::unexpected(ToolError{ErrorKind::input, display_path(it->path()) + ": " +
                                                             records.error().to_string()});
    }
    for (const QuaystepAsset& asset : records->Assets) names.insert(asset.FileName);
  }
  return names;
}

std::expected<int, ToolError> prune_command(const ParsedArgs& args) {
  auto feed = open_feed(args, {"--channel", "--keep"});
  if (!feed) return std::unexpected(feed.error());
  // keep is at least 1, so the empty plan that plan_prune gives for keep 0 never arises here.
  auto keep = whole_option(args, "--keep", 1, 999999);
  if (!keep) return std::unexpected(keep.error());
  const bool apply = args.flag("--apply");
  auto lock = ReleasesLock::acquire(feed->dir, "quaystep prune");
  if (!lock) return std::unexpected(ToolError{ErrorKind::failed, lock.error()});
  auto signing = prepare_pack_signing(args, feed->dir, feed->channel);
  if (!signing) return std::unexpected(signing.error());
  if (auto read = read_open_feed(*feed); !read) return std::unexpected(read.error());
  // The Withdrawn list is read from the raw text; a feed without one gives an empty text to
  // read_withdrawn.
  auto withdrawn_json = feed_member_json(feed->text, "withdrawn");
  if (!withdrawn_json) return std::unexpected(ToolError{ErrorKind::input, withdrawn_json.error()});
  Result<std::vector<std::string>> withdrawn = read_withdrawn(withdrawn_json->value_or(""));
  if (!withdrawn) return std::unexpected(ToolError{ErrorKind::input, withdrawn.error().to_string()});

  // Which releases are staged now: shown from the text, as installs read it.
  std::vector<bool> staged(feed->records.Assets.size(), false);
  const std::int64_t now = unix_seconds_now();
  FeedDocument document{ReceivedText(feed->text)};
  // A release counts as staged when it has a Rollout whose share is below 100 at this moment; the
  // index check guards against more assets shown than records read.
  Result<std::size_t> shown = document.read([&](std::size_t index, const AssetView& asset) {
    if (index < staged.size()) {
      staged[index] = !asset.Rollout.empty() && rollout_percent(read_rollout(asset.Rollout), now) < 100;
    }
  });
  if (!shown) return std::unexpected(ToolError{ErrorKind::input, shown.error().to_string()});
  const PrunePlan plan = plan_prune(feed->records, *withdrawn, staged, *keep);
  // The new text is built even in a dry run, so a feed that cannot be edited fails before anything
  // is printed.
  auto text = remove_assets(feed->text, plan.removed);
  if (!text) return std::unexpected(ToolError{ErrorKind::input, text.error()});
  auto named = names_in_other_feeds(feed->dir, feed->channel);
  if (!named) return std::unexpected(named.error());
  // named ends up holding every file still named by another channel or by a kept asset of this
  // channel, so a file shared with a kept asset survives.
  std::set<std::size_t> removed(plan.removed.begin(), plan.removed.end());
  for (std::size_t i = 0; i < feed->records.Assets.size(); ++i) {
    if (!removed.contains(i)) named->insert(feed->records.Assets[i].FileName);
  }
  std::vector<std::string> files;
  for (const std::size_t i : plan.removed) {
    const std::string& name = feed->records.Assets[i].FileName;
    // Only a plain name in the folder: a feed's text never reaches beyond it.
    if (!is_safe_name(name) || named->contains(name)) continue;
    // Two dropped assets naming one file list it once.
    if (std::ranges::find(files, name) == files.end()) files.push_back(name);
  }

  // For a dry run every verb reads as what would happen, e.g. "would keep releases from 1.2.0 on".
  const char* verb = apply ? "" : "would ";
  std::printf("channel %s: %skeep releases from %s on; %sdrop %zu assets, %sdelete %zu files\n",
              feed->channel.c_str(), verb,
              plan.oldest_kept.empty() ? "(none)" : plan.oldest_kept.c_str(), verb,
              plan.removed.size(), verb, files.size());
  for (const std::size_t i : plan.removed) {
    const QuaystepAsset& asset = feed->records.Assets[i];
    std::printf("  drop   %s %s %s\n", asset.Type.c_str(), asset.Version.c_str(),
                asset.FileName.c_str());
  }
  for (const std::string& name : files) std::printf("  delete %s\n", name.c_str());
  // A dry run returns here, before any write or delete.
  if (!apply) {
    if (!plan.removed.empty()) std::printf("dry run: pass --apply to do it\n");
    return kExitOk;
  }
  // With nothing removed, the feed is not rewritten and files is empty too, since it is built only
  // from removed assets.
  if (!plan.removed.empty()) {
    // The feed first: an install that reads it asks for none of the files.
    auto published = publish(*feed, *signing, *text, "quaystep prune");
    if (!published) return published;
  }
  int status = kExitOk;
  for (const std::string& name : files) {
    std::error_code ec;
    const fs::path path = feed->dir / name;
    // Symlinks and anything that is not a regular file are left in place.
    if (fs::is_symlink(path, ec) || !fs::is_regular_file(path, ec)) continue;
    // A file already gone makes remove return false without an error and counts as done. A real
    // error is reported, the remaining files are still tried, and the command exits with failure.
    if (!fs::remove(path, ec) && ec) {
      std::fprintf(stderr, "quaystep prune: cannot delete %s: %s\n", display_path(path).c_str(),
                   ec.message().c_str());
      status = kExitFailure;
    }
  }
  return status;
}

}  // namespace

// The first list holds options read by value and the second bare flags, matching how
// rollout_command reads --percent and --ramp against --pause and --resume.
const Command kRolloutCommand{
    .name = "rollout",
    .summary = "stage a release to a share of installs, pause or resume it",
    .help = kRolloutHelp,
    .options = {{"--channel", "--version", "--percent", "--ramp", "--sign", "--expires-in"},
                {"--pause", "--resume", "--new-key", "--unsigned"},
                {"--sign"}},
    .run = rollout_command,
};

const Command kPullCommand{
    .name = "pull",
    .summary = "withdraw a release: never offered, installs on it go back",
    .help = kPullHelp,
    .options = {{"--channel", "--version", "--sign", "--expires-in"},
                {"--new-key", "--unsigned"},
                {"--sign"}},
    .run = pull_command,
};

const Command kPruneCommand{
    .name = "prune",
    .summary = "drop old releases from a feed and delete their files",
    .help = kPruneHelp,
    .options = {{"--channel", "--keep", "--sign", "--expires-in"},
                {"--apply", "--new-key", "--unsigned"},
                {"--sign"}},
    .run = prune_command,
};

}  // namespace quaystep::tool
