#include "tools/quaystep/pack.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "engine/download.h"
#include "format/feed.h"
#include "format/freshness.h"
#include "engine/manager.h"
#include "base/misc.h"
#include "format/semver.h"
#include "base/text.h"
#include "release/atomic_file.h"
#include "release/delta.h"
#include "format/manifest_writer.h"
#include "release/zip_writer.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/notes.h"
#include "tools/quaystep/progress_bar.h"
#include "tools/quaystep/releases_lock.h"
#include "tools/quaystep/sign.h"

namespace quaystep::tool {
using release::read_whole_file;
using release::write_file_atomically;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPayloadPrefix = "lib/app/";
constexpr std::string_view kAppImageSuffix = ".AppImage";

struct PayloadFile {
  fs::path path;
  std::string name;  // under lib/app/
};

// The AppImage alone, under its own file name, which gets the suffix
// ".AppImage" when it lacks it (the updater looks for that entry). It is
// stored, not deflated: its file system image is compressed already, and
// stored bytes let a delta patch the image itself.
std::expected<PayloadFile, std::string> appimage_payload(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) {
    return std::unexpected("the AppImage " + file.string() + " does not exist");
  }
  if (ec || !fs::is_regular_file(status)) return std::unexpected("not a regular file: " + file.string());
  std::string name = file.filename().string();
  if (!name.ends_with(kAppImageSuffix) || name.size() == kAppImageSuffix.size()) {
    name += kAppImageSuffix;
  }
  if (!is_valid_utf8(name)) return std::unexpected("file name is not UTF-8: " + file.string());
  return PayloadFile{file, name};
}

// What the AppImage carries must agree with the release it is packed as:
// an install reports the version of its own manifest, so an image that
// says 1.0.0 packed as 1.1.0 is offered 1.1.0 again on every start.
std::expected<void, std::string> check_installed_manifest(const PackOptions& o,
                                                          const Version& version,
                                                          const Manifest& installed) {
  // The engine reads an empty channel as its default one.
  const std::string installed_channel =
      installed.channel.empty() ? std::string(kDefaultChannel) : installed.channel;
  std::string differences;
  auto differ = [&](const char* field, const std::string& inside, const std::string& given) {
    differences += std::string(differences.empty() ? "" : "; ") + field + " " + debug_quote(inside) +
                   " there, " + debug_quote(given) + " given with --" + field;
  };
  if (installed.id != o.id) differ("id", installed.id, o.id);
  if (!(installed.version == version)) differ("version", to_string(installed.version), to_string(version));
  if (installed_channel != o.channel) differ("channel", installed_channel, o.channel);
  if (differences.empty()) return {};
  return std::unexpected(
      "the AppImage " + o.appimage.string() + " does not match this release: its installed "
      "manifest (" + std::string(kInstalledManifestPath) + ") says " + differences +
      ". Installed, it would report what its manifest says and take the same update again on "
      "every start: make the AppImage with this release's manifest (scripts/appdir.sh --id " +
      o.id + " --version " + to_string(version) + " --channel " + o.channel + ")");
}

// A private key inside the app gives every user the power to sign
// releases; the app needs only the public half.
std::expected<void, std::string> check_no_private_key(const PackOptions& o,
                                                      const AppImageContents& contents) {
  if (contents.private_key_files.empty()) return {};
  const AppImageContents::PrivateKeyFile& first = contents.private_key_files.front();
  std::string also;
  if (contents.private_key_files.size() > 1) {
    also = " (and " + std::to_string(contents.private_key_files.size() - 1) + " more file" +
           (contents.private_key_files.size() > 2 ? "s" : "") + ")";
  }
  return std::unexpected("the AppImage " + o.appimage.string() + " holds a private key: " +
                         first.path + also + " has a PEM \"" + first.label +
                         "\" block. Ship only the public half: the KEY.pub file that quaystep "
                         "keygen wrote beside the private key KEY, as " +
                         std::string(kTrustedKeysPath) + " (scripts/appdir.sh --keys KEY.pub)");
}

// The app's key file decides which feeds its installs accept: a malformed
// one refuses every feed, and one without a key this feed is signed with
// refuses the next signed feed (or, missing, stops checking signatures).
std::expected<void, std::string> check_trusted_keys(const PackOptions& o,
                                                    const AppImageContents& contents) {
  std::vector<PublicKey> trusted;
  if (contents.trusted_keys_text) {
    auto keys = parse_public_keys(*contents.trusted_keys_text);
    if (!keys) {
      return std::unexpected("the AppImage " + o.appimage.string() + ": " +
                             std::string(kTrustedKeysPath) + " is not a key file (" + keys.error() +
                             "); its installs would refuse every feed");
    }
    trusted = std::move(*keys);
  }
  if (o.signing_keys.empty() || o.allow_unkeyed) return {};
  for (const PublicKey& key : o.signing_keys) {
    if (std::ranges::find(trusted, key.raw, &PublicKey::raw) != trusted.end()) return {};
  }
  std::string ids;
  for (const PublicKey& key : o.signing_keys) ids += (ids.empty() ? "" : ", ") + key_id(key);
  const std::string consequence =
      contents.trusted_keys_text
          ? "its installs would refuse every feed signed with it"
          : "its installs would stop checking signatures, and take any feed";
  return std::unexpected("the AppImage " + o.appimage.string() + " does not trust the signing key " +
                         ids + ": its " + std::string(kTrustedKeysPath) +
                         (contents.trusted_keys_text ? " does not list it" : " is missing") + ", so " +
                         consequence + ". Put the key's .pub line into the app's " +
                         std::string(kTrustedKeysPath) +
                         " (scripts/appdir.sh --keys), or pass --allow-unkeyed to publish it anyway");
}

// The channel's feed as it is: its text, kept so that writing it back
// changes only what pack adds, and its records.
struct ExistingFeed {
  std::string text;
  QuaystepAssetFeed records;
};

std::expected<ExistingFeed, std::string> read_existing_feed(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ExistingFeed{feed_to_json({}), {}};
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error().message);
  Result<QuaystepAssetFeed> feed = read_feed(*text);
  if (!feed) return std::unexpected(path.string() + ": " + feed.error().to_string());
  return ExistingFeed{std::move(*text), std::move(*feed)};
}

// The feed's new text: `added` after its releases, the application and
// channel named, every other byte as it was.
std::expected<std::string, std::string> feed_text_with(const fs::path& feed_path,
                                                       const ExistingFeed& feed,
                                                       const PackOptions& o,
                                                       const std::vector<QuaystepAsset>& added,
                                                       std::vector<MemberValue> members = {}) {
  members.push_back({kFeedPackageIdMember, json_quote(o.id)});
  members.push_back({kFeedChannelMember, json_quote(o.channel)});
  auto text = edit_feed_text(feed.text, members, added);
  if (!text) return std::unexpected(display_path(feed_path) + ": " + text.error());
  return text;
}

// The newest full release of the feed older than `version`, if any.
std::optional<QuaystepAsset> previous_full(const QuaystepAssetFeed& feed, const Version& version) {
  std::optional<QuaystepAsset> best;
  std::optional<Version> best_version;
  for (const QuaystepAsset& asset : feed.Assets) {
    if (!ascii_iequals(asset.Type, "full")) continue;
    auto v = parse_version(asset.Version);
    if (!v || !(*v < version)) continue;
    if (!best_version || *best_version < *v) {
      best = asset;
      best_version = std::move(*v);
    }
  }
  return best;
}

// Progress bars count in thousandths when the work reports shares.
constexpr std::uint64_t kBarSteps = 1000;

std::FILE* progress_stream(const PackOptions& o) { return o.show_progress ? stderr : nullptr; }

// `asset` with the size and digests of the file at `path`.
std::expected<QuaystepAsset, std::string> describe(const fs::path& path, QuaystepAsset asset,
                                                   std::FILE* progress) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected("cannot read " + path.string() + ": " + ec.message());
  ProgressBar bar("digests of " + asset.FileName, size, progress);
  Result<std::pair<std::string, std::string>> digests =
      calculate_sha1_sha256(path, [&bar](std::uint64_t bytes) { bar.advance(bytes); });
  if (!digests) return std::unexpected(digests.error().to_string());
  bar.finish();
  asset.SHA1 = digests->first;
  asset.SHA256 = digests->second;
  asset.Size = size;
  return asset;
}

// Why a delta of `delta_size` bytes is not worth publishing beside a full
// package of `full_size`: a client would download more than the full
// package and then still have to rebuild it.
std::optional<std::string> delta_not_smaller(std::uint64_t delta_size, std::uint64_t full_size) {
  if (delta_size < full_size) return std::nullopt;
  return "the delta would be " + std::to_string(delta_size) +
         " bytes, not smaller than the full package's " + std::to_string(full_size);
}


// Writes the delta package `path` from the full package `base` to `result`:
// the manifest entry and the delta stream, stored (it is compressed
// already). The stream is made in a hidden file beside it first, so that no
// part of it is held in memory.
std::expected<void, std::string> write_delta_package(
    const fs::path& base, const fs::path& result, const fs::path& path,
    std::pair<std::string, std::string> manifest_entry, const release::DeltaOptions& options,
    release::DeltaStats& stats) {
  const fs::path stream_target = path.parent_path() / (path.filename().string() + ".qdelta");
  release::remove_stale_temps(stream_target);
  const fs::path stream = release::temp_name_for(stream_target, ::getpid());
  auto made = release::write_delta_file(base, result, stream, options, &stats);
  if (made) {
    made = release::write_zip(path, {{.name = std::move(manifest_entry.first),
                                      .bytes = std::move(manifest_entry.second)},
                                     {.name = std::string(release::kDeltaEntryName),
                                      .bytes = {},
                                      .file = stream,
                                      .compression = release::Compression::Stored}});
  }
  std::error_code ignored;
  fs::remove(stream, ignored);
  if (!made) return std::unexpected(made.error().message);
  return {};
}

// One application per feed: the update check does not compare ids, so a
// feed holding two would offer one application's package to the other.
std::expected<void, std::string> check_package_id(const fs::path& feed_path,
                                                  const QuaystepAssetFeed& feed,
                                                  const std::string& id) {
  for (const QuaystepAsset& asset : feed.Assets) {
    if (asset.PackageId != id) {
      return std::unexpected(display_path(feed_path) + " holds releases of " +
                             debug_quote(asset.PackageId) + ", not of " + debug_quote(id) +
                             ": a feed serves one application id");
    }
  }
  return {};
}

// Clients refuse a feed longer than kTextBodyLimit, so a release that would
// make it longer is refused before any file is written. The bound takes the
// new assets with digests and sizes at their longest and the members a
// signature adds, so the feed written later is never longer.
std::expected<void, std::string> check_feed_size(const fs::path& feed_path,
                                                 const ExistingFeed& feed, const PackOptions& o,
                                                 std::vector<QuaystepAsset> added) {
  constexpr std::size_t kSha1HexLength = 40, kSha256HexLength = 64;
  for (QuaystepAsset& asset : added) {
    asset.SHA1.assign(kSha1HexLength, '0');
    asset.SHA256.assign(kSha256HexLength, '0');
    asset.Size = std::numeric_limits<std::uint64_t>::max();
  }
  auto text = feed_text_with(
      feed_path, feed, o, added,
      {{"Expires", json_quote(format_utc(0))},
       {"Serial", std::to_string(std::numeric_limits<std::uint64_t>::max())}});
  if (!text) return std::unexpected(text.error());
  const std::size_t bound = text->size();
  if (bound <= kTextBodyLimit) return {};
  return std::unexpected("the feed " + display_path(feed_path) + " would be " +
                         std::to_string(bound) + " bytes, more than the " +
                         std::to_string(kTextBodyLimit) +
                         " bytes clients accept; shorten the release notes (every release "
                         "in the feed keeps its own)");
}

// The delta asset of a release: the full asset's record under the delta's
// name. Notes live in the full asset only; an update check shows those of
// the newest full release and never reads a delta's.
QuaystepAsset delta_asset_of(const QuaystepAsset& full, const std::string& file_name) {
  QuaystepAsset delta = full;
  delta.Type = "Delta";
  delta.FileName = file_name;
  delta.SHA1.clear();
  delta.SHA256.clear();
  delta.Size = 0;
  delta.NotesMarkdown.clear();
  delta.NotesHtml.clear();
  return delta;
}

std::expected<void, std::string> check_options(const PackOptions& o, Version& version) {
  if (!is_safe_name(o.id)) return std::unexpected("invalid id " + debug_quote(o.id));
  if (!is_safe_name(o.channel)) return std::unexpected("invalid channel " + debug_quote(o.channel));
  auto parsed = parse_version(o.version);
  if (!parsed) {
    return std::unexpected("invalid version " + debug_quote(o.version) + ": " + parsed.error());
  }
  version = std::move(*parsed);
  std::error_code ec;
  if (!fs::is_directory(o.releases_dir, ec)) {
    return std::unexpected("releases folder does not exist: " + o.releases_dir.string());
  }
  return {};
}

// The release notes of --notes, Markdown; empty without them.
std::expected<std::string, std::string> read_notes(const PackOptions& o) {
  if (!o.notes_file) return std::string();
  return read_notes_file(*o.notes_file, kTextBodyLimit);
}

// The channel's feed, when this release may be added to it: one of the
// same application that does not hold the version yet.
std::expected<ExistingFeed, std::string> read_feed_to_extend(const fs::path& feed_path,
                                                             const PackOptions& o,
                                                             const Version& version) {
  auto feed = read_existing_feed(feed_path);
  if (!feed) return feed;
  if (auto ok = check_package_id(feed_path, feed->records, o.id); !ok) {
    return std::unexpected(ok.error());
  }
  for (const QuaystepAsset& asset : feed->records.Assets) {
    auto v = parse_version(asset.Version);
    if (v && *v == version) {
      return std::unexpected("version " + to_string(version) + " is already in " +
                             feed_path.string());
    }
  }
  return feed;
}

// What the AppImage carries, checked against the release. Read last of the
// checks: the image is unpacked whole to be read.
std::expected<void, std::string> check_appimage(const PackOptions& o, const Version& version) {
  auto contents = read_appimage_contents(o.appimage, o.reading);
  if (!contents) return std::unexpected(contents.error());
  for (auto check : {check_no_private_key, check_trusted_keys}) {
    if (auto ok = check(o, *contents); !ok) return ok;
  }
  return check_installed_manifest(o, version, contents->manifest);
}

// The packages of a release as planned before any is written.
struct ReleasePlan {
  std::string manifest_entry;  // "<id>.nuspec"
  std::string manifest_text;
  QuaystepAsset full_asset;    // without size and digests
  std::string delta_name;
  std::optional<QuaystepAsset> delta_base;  // the full release a delta starts from
};

ReleasePlan plan_release(const PackOptions& o, const Version& version, const std::string& notes,
                         const QuaystepAssetFeed& feed) {
  Manifest manifest;
  manifest.id = o.id;
  manifest.version = version;
  manifest.title = o.id;
  manifest.channel = o.channel;
  manifest.releaseNotes = notes;
  manifest.releaseNotesHtml = notes_to_html(notes);
  ReleasePlan plan;
  plan.manifest_entry = o.id + ".nuspec";
  plan.manifest_text = manifest_xml(manifest);
  const std::string version_text = to_string(version);
  plan.full_asset.PackageId = o.id;
  plan.full_asset.Version = version_text;
  plan.full_asset.Type = "Full";
  plan.full_asset.FileName = o.id + "-" + version_text + "-full.nupkg";
  plan.full_asset.NotesMarkdown = notes;
  plan.full_asset.NotesHtml = manifest.releaseNotesHtml;
  plan.delta_name = o.id + "-" + version_text + "-delta.nupkg";
  plan.delta_base = previous_full(feed, version);
  return plan;
}

// The assets the feed gains, as far as the plan knows them.
std::vector<QuaystepAsset> planned_assets(const ReleasePlan& plan) {
  std::vector<QuaystepAsset> assets{plan.full_asset};
  if (plan.delta_base) assets.push_back(delta_asset_of(plan.full_asset, plan.delta_name));
  return assets;
}

// Writes the full package and gives its asset. The image is read while the
// archive is written, never held whole.
std::expected<QuaystepAsset, std::string> write_full_package(const PackOptions& o,
                                                             const ReleasePlan& plan,
                                                             const PayloadFile& payload) {
  const std::vector<release::ZipEntry> entries{
      {.name = plan.manifest_entry, .bytes = plan.manifest_text},
      {.name = std::string(kPayloadPrefix) + payload.name,
       .bytes = {},
       .file = payload.path,
       .compression = release::Compression::Stored,
       .mode = 0755}};
  const fs::path full_path = o.releases_dir / plan.full_asset.FileName;
  {
    ProgressBar bar("writing " + plan.full_asset.FileName, kBarSteps, progress_stream(o));
    auto written = release::write_zip(full_path, entries, [&bar](double share) {
      bar.set(static_cast<std::uint64_t>(share * kBarSteps));
    });
    if (!written) return std::unexpected(written.error().message);
  }
  return describe(full_path, plan.full_asset, progress_stream(o));
}

// Adds the delta from the plan's base to `result`, or why there is none. A
// delta that cannot be made is no failure of the release, only unpublished.
std::expected<void, std::string> add_delta(const PackOptions& o, const ReleasePlan& plan,
                                           PackResult& result) {
  if (!plan.delta_base) {
    result.no_delta_reason = "no older full release of this channel in the folder";
    return {};
  }
  const QuaystepAsset& base = *plan.delta_base;
  const fs::path delta_path = o.releases_dir / plan.delta_name;
  ProgressBar bar("delta from " + base.Version, kBarSteps, progress_stream(o));
  release::DeltaOptions delta_options;
  // An AppImage is one stored entry, and patching it is what its delta is
  // for: it may take about twice the image in memory.
  delta_options.max_patch_bytes = release::kMaxEntryBytes;
  delta_options.progress = [&bar](std::uint64_t done, std::uint64_t total) {
    bar.set(total == 0 ? kBarSteps : done * kBarSteps / total);
  };
  release::DeltaStats stats;
  auto delta = write_delta_package(o.releases_dir / base.FileName,
                                   o.releases_dir / plan.full_asset.FileName, delta_path,
                                   {plan.manifest_entry, plan.manifest_text}, delta_options, stats);
  result.image_note = stats.image_note;
  bar.finish();
  std::error_code ec;
  const std::uintmax_t delta_size = delta ? fs::file_size(delta_path, ec) : 0;
  if (delta && ec) {
    delta = std::unexpected("cannot read " + delta_path.string() + ": " + ec.message());
  }
  if (!delta) {
    result.no_delta_reason = "from " + base.Version + ": " + delta.error();
    return {};
  }
  if (auto too_big = delta_not_smaller(delta_size, result.full.Size)) {
    // Written to learn its size; never in the feed, so removed again.
    fs::remove(delta_path, ec);
    result.no_delta_reason = "from " + base.Version + ": " + *too_big;
    return {};
  }
  auto published = describe(delta_path, delta_asset_of(plan.full_asset, plan.delta_name),
                            progress_stream(o));
  if (!published) return std::unexpected(published.error());
  result.delta = *published;
  result.delta_base_version = base.Version;
  return {};
}

// Writes the feed with the packages of `result` added, last: it never
// names a file that is not written whole.
std::expected<void, std::string> write_feed(const ExistingFeed& feed, const PackOptions& o,
                                            const PackResult& result) {
  std::vector<QuaystepAsset> published{result.full};
  if (result.delta) published.push_back(*result.delta);
  auto text = feed_text_with(result.feed_path, feed, o, published);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_file_atomically(result.feed_path, *text); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace

std::expected<PackResult, std::string> pack_release(const PackOptions& o) {
  auto lock = ReleasesLock::acquire(o.releases_dir, "quaystep pack");
  if (!lock) return std::unexpected(lock.error());
  return pack_release(o, *lock);
}

std::expected<PackResult, std::string> pack_release(const PackOptions& o, const ReleasesLock&) {
  Version version;
  if (auto ok = check_options(o, version); !ok) return std::unexpected(ok.error());
  auto payload = appimage_payload(o.appimage);
  if (!payload) return std::unexpected(payload.error());
  auto notes = read_notes(o);
  if (!notes) return std::unexpected(notes.error());
  PackResult result;
  result.feed_path = o.releases_dir / feed_file_name(o.channel);
  auto feed = read_feed_to_extend(result.feed_path, o, version);
  if (!feed) return std::unexpected(feed.error());
  if (auto ok = check_appimage(o, version); !ok) return std::unexpected(ok.error());
  const ReleasePlan plan = plan_release(o, version, *notes, feed->records);
  if (auto ok = check_feed_size(result.feed_path, *feed, o, planned_assets(plan)); !ok) {
    return std::unexpected(ok.error());
  }

  auto full = write_full_package(o, plan, *payload);
  if (!full) return std::unexpected(full.error());
  result.full = *full;
  if (auto ok = add_delta(o, plan, result); !ok) return std::unexpected(ok.error());
  if (auto ok = write_feed(*feed, o, result); !ok) return std::unexpected(ok.error());
  return result;
}

namespace {

constexpr const char* kPackHelp =
    "usage: quaystep pack --id ID --version V --channel C --appimage FILE --out RELEASES\n"
    "                     [--notes FILE]\n"
    "                     [--sign KEYFILE [--sign KEYFILE2 ...] [--expires-in DAYS] [--new-key]\n"
    "                      [--allow-unkeyed] | --unsigned]\n"
    "\n"
    "Packs the AppImage FILE as release V of application ID on channel C:\n"
    "  RELEASES/ID-V-full.nupkg   the full package (manifest ID.nuspec, the\n"
    "                             AppImage as lib/app/<its file name>, stored)\n"
    "  RELEASES/ID-V-delta.nupkg  a delta from the full release of the channel\n"
    "                             just below V in version order, when its file\n"
    "                             is present and the delta is smaller than the\n"
    "                             full package\n"
    "  RELEASES/releases.C.json   the channel's feed, with both packages added\n"
    "                             (Size, SHA1, SHA256; notes in the full one)\n"
    "                             and PackageId and Channel set; the rest of\n"
    "                             an existing feed stays byte for byte\n"
    "--notes FILE  release notes in Markdown (UTF-8); the feed also gets them as\n"
    "              HTML (CommonMark; raw HTML and unsafe links left out)\n"
    "--sign KEYFILE  sign the feed (quaystep keygen makes keys): serial one above\n"
    "                the previous, expiry --expires-in DAYS ahead (default 30),\n"
    "                signature RELEASES/releases.C.json.sig, one line per key\n"
    "                (up to 8). A key of the channel's current signature left\n"
    "                out is refused (installs trusting only it would refuse the\n"
    "                feed) unless --new-key is given.\n"
    "--allow-unkeyed  sign even when the AppImage's usr/bin/quaystep-keys.pub\n"
    "                lists none of the signing keys (its installs will then\n"
    "                refuse such feeds, or check none without the file)\n"
    "--unsigned      publish a new channel unsigned in a folder where other\n"
    "                channels are signed (otherwise refused: a forgotten --sign)\n"
    "\n"
    "The AppImage is unpacked privately (unsquashfs) and read, never run.\n"
    "Refused before anything is written: an AppImage whose usr/bin/sq.version\n"
    "names another id, version or channel (quaystep manifest writes it), one\n"
    "holding a PEM private key in any file, one whose quaystep-keys.pub is not\n"
    "a key file or, with --sign, lacks every signing key; a feed holding another\n"
    "application id, a channel that differs from an existing one in letter case\n"
    "only, a version already in the feed, and a feed that would grow past the\n"
    "10 MiB clients read (every release keeps its notes there: keep them short).\n"
    "Folders (--dir) are not packed: the updater installs AppImages only.\n"
    "Packs and signs into one RELEASES folder take turns: a second one waits,\n"
    "saying so, until the first is done (lock file RELEASES/.quaystep.lock).\n"
    "\n"
    "Exit status: 0 packed, 1 failed or a key left out (nothing referenced by the\n"
    "feed is left half written), 2 bad command line or channel.\n";

// The public halves of the keys `signing` will sign with.
std::expected<std::vector<PublicKey>, std::string> signing_public_keys(const PackSigning& signing) {
  std::vector<PublicKey> keys;
  if (!signing.options) return keys;
  for (const fs::path& key_file : signing.options->key_files) {
    auto key = read_private_key(key_file);
    if (!key) return std::unexpected(key.error());
    std::optional<PublicKey> public_half = public_key_of(*key);
    if (!public_half) return std::unexpected("cannot derive the public key of " + key_file.string());
    keys.push_back(*public_half);
  }
  return keys;
}

}  // namespace

namespace {

// The options of "pack" but its signing, or why the command line is
// refused.
std::expected<PackOptions, ToolError> pack_options(const ParsedArgs& args) {
  if (auto ok = expect_positional(args, 0, "unexpected argument"); !ok) {
    return std::unexpected(ok.error());
  }
  if (args.value("--dir")) {
    return std::unexpected(ToolError{
        ErrorKind::bad_argument,
        "folders are not packed: the updater installs AppImages only, so installs would download "
        "a folder package and refuse it on every start. Make the AppImage of the folder and pack "
        "it with --appimage FILE"});
  }
  if (auto ok = require_options(args, {"--id", "--version", "--channel", "--appimage", "--out"});
      !ok) {
    return std::unexpected(ok.error());
  }
  PackOptions options;
  options.id = *args.value("--id");
  options.version = *args.value("--version");
  options.channel = *args.value("--channel");
  options.appimage = *args.value("--appimage");
  options.allow_unkeyed = args.flag("--allow-unkeyed");
  options.releases_dir = *args.value("--out");
  if (auto notes = args.value("--notes")) options.notes_file = *notes;
  return options;
}

void print_packed(const PackOptions& options, const PackResult& result) {
  std::printf("packed %s %s for channel %s\n", options.id.c_str(), result.full.Version.c_str(),
              options.channel.c_str());
  std::printf("  full   %s  %llu bytes  SHA256 %s\n", result.full.FileName.c_str(),
              static_cast<unsigned long long>(result.full.Size), result.full.SHA256.c_str());
  if (result.delta) {
    std::printf("  delta  %s  %llu bytes  from %s\n", result.delta->FileName.c_str(),
                static_cast<unsigned long long>(result.delta->Size),
                result.delta_base_version.c_str());
    if (!result.image_note.empty()) {
      std::printf("         the AppImage is patched as bytes, not inside its image: %s\n",
                  result.image_note.c_str());
    }
  } else {
    std::printf("  delta  none (%s)\n", result.no_delta_reason.c_str());
  }
  std::printf("  feed   %s\n", result.feed_path.string().c_str());
}

std::expected<int, ToolError> pack_command(const ParsedArgs& args) {
  auto options = pack_options(args);
  if (!options) return std::unexpected(options.error());
  // Held until the feed and its signature are written.
  auto lock = ReleasesLock::acquire(options->releases_dir, "quaystep pack");
  if (!lock) return std::unexpected(ToolError{ErrorKind::failed, lock.error()});
  auto signing = prepare_pack_signing(args, options->releases_dir, options->channel);
  if (!signing) return std::unexpected(signing.error());
  auto signing_keys = signing_public_keys(*signing);
  if (!signing_keys) return std::unexpected(ToolError{ErrorKind::input, signing_keys.error()});
  options->signing_keys = std::move(*signing_keys);
  auto result = pack_release(*options, *lock);
  if (!result) return std::unexpected(ToolError{ErrorKind::failed, result.error()});
  print_packed(*options, *result);
  return finish_pack_signing(*signing, "quaystep pack");
}

}  // namespace

const Command kPackCommand{
    .name = "pack",
    .summary = "make a release (full package, delta, feed) from an app folder",
    .help = kPackHelp,
    .options = {{"--id", "--version", "--channel", "--dir", "--appimage", "--out", "--notes",
                 "--sign", "--expires-in"},
                {"--unsigned", "--new-key", "--allow-unkeyed"},
                {"--sign"}},
    .run = pack_command,
};

}  // namespace quaystep::tool
