#include "tools/quaystep/pack.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/feed.h"
#include "engine/misc.h"
#include "engine/semver.h"
#include "engine/text.h"
#include "testing/delta_format.h"
#include "testing/package_builder.h"
#include "tools/quaystep/atomic_file.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/progress_bar.h"
#include "tools/quaystep/sign.h"
#include "tools/quaystep/zip_writer.h"

namespace quaystep::tool {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPayloadPrefix = "lib/app/";

struct PayloadFile {
  fs::path path;
  std::string name;  // relative, "/" separated
  std::uintmax_t size = 0;
  mode_t mode = 0644;
};

// Regular files under `dir`, sorted by name so the same folder always gives
// the same archive. Anything else (links, devices) is refused rather than
// silently left out of a release.
std::expected<std::vector<PayloadFile>, std::string> list_payload(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("not a folder: " + dir.string());
  std::vector<PayloadFile> files;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
    const fs::file_status status = it->symlink_status(ec);
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      return std::unexpected("not a regular file (links are not packed): " +
                             it->path().string());
    }
    const std::string name = fs::relative(it->path(), dir, ec).generic_string();
    if (ec || !is_valid_utf8(name)) {
      return std::unexpected("file name is not UTF-8: " + it->path().string());
    }
    // Executable bits survive packing; other permission bits are normalised.
    const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    files.push_back({it->path(), name, it->file_size(ec), executable ? mode_t{0755} : mode_t{0644}});
  }
  std::ranges::sort(files, {}, &PayloadFile::name);
  return files;
}

std::expected<QuaystepAssetFeed, std::string> read_existing_feed(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return QuaystepAssetFeed{};
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  Result<QuaystepAssetFeed> feed = read_feed(*text);
  if (!feed) return std::unexpected(path.string() + ": " + feed.error().to_string());
  return std::move(*feed);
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

// Writes `bytes` as `file_name` in the releases folder and describes it.
std::expected<QuaystepAsset, std::string> publish(const fs::path& dir, QuaystepAsset asset,
                                                  std::string_view bytes) {
  const fs::path path = dir / asset.FileName;
  if (auto written = write_file_atomically(path, bytes); !written) {
    return std::unexpected(written.error());
  }
  Result<std::pair<std::string, std::string>> digests = calculate_sha1_sha256(path);
  if (!digests) return std::unexpected(digests.error().to_string());
  asset.SHA1 = digests->first;
  asset.SHA256 = digests->second;
  asset.Size = bytes.size();
  return asset;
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

}  // namespace

std::string notes_to_html(std::string_view markdown) {
  std::string html;
  std::string paragraph;
  auto flush = [&] {
    if (paragraph.empty()) return;
    html += "<p>" + paragraph + "</p>\n";
    paragraph.clear();
  };
  std::size_t start = 0;
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      flush();
    } else {
      if (!paragraph.empty()) paragraph += "<br>\n";
      paragraph += testing::xml_escape(line);
    }
    start = end + 1;
  }
  flush();
  return html;
}

std::expected<PackResult, std::string> pack_release(const PackOptions& o) {
  Version version;
  if (auto ok = check_options(o, version); !ok) return std::unexpected(ok.error());
  auto payload = list_payload(o.app_dir);
  if (!payload) return std::unexpected(payload.error());

  std::string notes;
  if (o.notes_file) {
    auto text = read_whole_file(*o.notes_file);
    if (!text) return std::unexpected(text.error());
    if (!is_valid_utf8(*text)) return std::unexpected("notes are not UTF-8: " + o.notes_file->string());
    notes = std::move(*text);
  }

  const fs::path feed_path = o.releases_dir / feed_file_name(o.channel);
  auto feed = read_existing_feed(feed_path);
  if (!feed) return std::unexpected(feed.error());
  for (const QuaystepAsset& asset : feed->Assets) {
    auto v = parse_version(asset.Version);
    if (v && *v == version) {
      return std::unexpected("version " + to_string(version) + " is already in " +
                             feed_path.string());
    }
  }

  std::uint64_t total = 2;  // building the package, then the delta
  for (const PayloadFile& f : *payload) total += f.size;
  ProgressBar bar("pack " + to_string(version), total, o.show_progress ? stderr : nullptr);

  testing::ManifestFields fields;
  fields.id = o.id;
  fields.version = to_string(version);
  fields.title = o.id;
  fields.channel = o.channel;
  fields.releaseNotes = notes;
  fields.releaseNotesHtml = notes_to_html(notes);
  const std::string manifest_entry = o.id + ".nuspec";
  std::vector<ZipEntry> entries{{manifest_entry, testing::manifest_xml(fields)}};
  for (const PayloadFile& f : *payload) {
    auto bytes = read_whole_file(f.path);
    if (!bytes) return std::unexpected(bytes.error());
    entries.push_back({std::string(kPayloadPrefix) + f.name, std::move(*bytes), f.mode});
    bar.advance(f.size);
  }
  auto full_zip = build_zip(entries);
  if (!full_zip) return std::unexpected(full_zip.error());
  const std::string& full_bytes = *full_zip;
  bar.advance(1);

  QuaystepAsset base;
  base.PackageId = o.id;
  base.Version = fields.version;
  base.Type = "Full";
  base.NotesMarkdown = notes;
  base.NotesHtml = fields.releaseNotesHtml;
  PackResult result;
  result.feed_path = feed_path;
  result.file_count = payload->size();

  std::optional<std::string> delta_bytes;
  if (std::optional<QuaystepAsset> previous = previous_full(*feed, version)) {
    auto previous_bytes = read_whole_file(o.releases_dir / previous->FileName);
    if (previous_bytes) {
      auto delta_zip = build_zip({{manifest_entry, testing::manifest_xml(fields)},
                                  {std::string(testing::kDeltaEntryName),
                                   testing::make_delta(*previous_bytes, full_bytes)}});
      if (!delta_zip) return std::unexpected(delta_zip.error());
      delta_bytes = std::move(*delta_zip);
      result.delta_base_version = previous->Version;
    } else {
      std::fprintf(stderr, "quaystep pack: no delta: %s\n", previous_bytes.error().c_str());
    }
  }
  bar.finish();

  QuaystepAsset full_asset = base;
  full_asset.FileName = o.id + "-" + fields.version + "-full.nupkg";
  auto full = publish(o.releases_dir, std::move(full_asset), full_bytes);
  if (!full) return std::unexpected(full.error());
  result.full = *full;
  if (delta_bytes) {
    QuaystepAsset delta_asset = base;
    delta_asset.Type = "Delta";
    delta_asset.FileName = o.id + "-" + fields.version + "-delta.nupkg";
    auto delta = publish(o.releases_dir, std::move(delta_asset), *delta_bytes);
    if (!delta) return std::unexpected(delta.error());
    result.delta = *delta;
  }

  feed->Assets.push_back(result.full);
  if (result.delta) feed->Assets.push_back(*result.delta);
  if (auto written = write_file_atomically(feed_path, feed_to_json(*feed)); !written) {
    return std::unexpected(written.error());
  }
  return result;
}

namespace {

constexpr const char* kPackHelp =
    "usage: quaystep pack --id ID --version V --channel C --dir APPDIR --out RELEASES\n"
    "                     [--notes FILE] [--sign KEYFILE [--expires-in DAYS]]\n"
    "\n"
    "Packs the files of APPDIR as release V of application ID on channel C:\n"
    "  RELEASES/ID-V-full.nupkg   the full package (manifest ID.nuspec, files\n"
    "                             under lib/app/)\n"
    "  RELEASES/ID-V-delta.nupkg  a delta from the newest older full release\n"
    "                             of the channel, when its file is present\n"
    "  RELEASES/releases.C.json   the channel's feed, with both packages added\n"
    "                             (Size, SHA1, SHA256, notes)\n"
    "--notes FILE  release notes in Markdown (UTF-8)\n"
    "--sign KEYFILE  sign the feed (quaystep keygen makes keys): serial one above\n"
    "                the previous, expiry --expires-in DAYS ahead (default 30),\n"
    "                signature RELEASES/releases.C.json.sig\n"
    "\n"
    "Exit status: 0 packed, 1 failed (nothing referenced by the feed is left\n"
    "half written), 2 bad command line.\n";

}  // namespace

int run_pack(const std::vector<std::string>& args) {
  const OptionSpec spec{
      {"--id", "--version", "--channel", "--dir", "--out", "--notes", "--sign", "--expires-in"},
      {}};
  auto parsed = parse_args(args, spec);
  if (parsed && parsed->help) {
    std::fputs(kPackHelp, stdout);
    return kExitOk;
  }
  if (!parsed || !parsed->positional.empty()) {
    std::fprintf(stderr, "quaystep pack: %s\n%s",
                 parsed ? "unexpected argument" : parsed.error().c_str(), kPackHelp);
    return kExitUsage;
  }
  PackOptions options;
  for (const char* required : {"--id", "--version", "--channel", "--dir", "--out"}) {
    if (!parsed->value(required)) {
      std::fprintf(stderr, "quaystep pack: %s is required\n%s", required, kPackHelp);
      return kExitUsage;
    }
  }
  options.id = *parsed->value("--id");
  options.version = *parsed->value("--version");
  options.channel = *parsed->value("--channel");
  options.app_dir = *parsed->value("--dir");
  options.releases_dir = *parsed->value("--out");
  if (auto notes = parsed->value("--notes")) options.notes_file = *notes;
  auto signing = prepare_pack_signing(*parsed, options.releases_dir, options.channel);
  if (!signing) {
    std::fprintf(stderr, "quaystep pack: %s\n%s", signing.error().c_str(), kPackHelp);
    return kExitUsage;
  }

  auto result = pack_release(options);
  if (!result) {
    std::fprintf(stderr, "quaystep pack: %s\n", result.error().c_str());
    return kExitFailure;
  }
  std::printf("packed %s %s (%zu files) for channel %s\n", options.id.c_str(),
              result->full.Version.c_str(), result->file_count, options.channel.c_str());
  std::printf("  full   %s  %llu bytes  SHA256 %s\n", result->full.FileName.c_str(),
              static_cast<unsigned long long>(result->full.Size), result->full.SHA256.c_str());
  if (result->delta) {
    std::printf("  delta  %s  %llu bytes  from %s\n", result->delta->FileName.c_str(),
                static_cast<unsigned long long>(result->delta->Size),
                result->delta_base_version.c_str());
  } else {
    std::printf("  delta  none (no older full release of this channel in the folder)\n");
  }
  std::printf("  feed   %s\n", result->feed_path.string().c_str());
  return finish_pack_signing(*signing, "quaystep pack");
}

}  // namespace quaystep::tool
