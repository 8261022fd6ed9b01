/*
 * Backs the inspect command. It reads a file and treats it as a ZIP package when its first two
 * bytes are "PK", and as a JSON feed otherwise. The findings are gathered into an InspectReport of
 * lines, warnings, damage and errors. For a package it lists the non-empty manifest fields, the
 * file's size and digests and the archive's entries, and takes its damage from
 * check_package_entries. For a feed it lists the assets, then adds feed_warnings, feed_errors, the
 * release-control lines, the signature's description and any identity mismatches. inspect_command
 * prints the whole report before choosing an exit status, and a file that cannot be read or parsed
 * yields a message instead of a report.
 */
#include "tools/quaystep/contents.h"

#include <zip.h>

#include <cstdio>
#include <map>

#include "format/bundle.h"
#include "engine/download.h"
#include "format/feed.h"
#include "engine/manager.h"
#include "base/misc.h"
#include "format/semver.h"
#include "base/text.h"
#include "release/atomic_file.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/package_check.h"
#include "tools/quaystep/release_controls.h"
#include "tools/quaystep/sign.h"

namespace quaystep::tool {
using release::read_whole_file;
namespace fs = std::filesystem;

namespace {

// Labels count from 1 so they match a person's count: index 0 gives "asset 1 (...)".
std::string asset_label(std::size_t index, const QuaystepAsset& asset) {
  return "asset " + std::to_string(index + 1) + " (" + debug_quote(asset.FileName) + ")";
}

// Appends one indented line per manifest field that is not empty, in the order of the table below.
// Empty fields, including an empty version text, are left out.
void add_manifest_lines(const Manifest& m, std::vector<std::string>& lines) {
  struct Field {
    const char* name;
    const std::string* value;
  };
  // The version is the only field that needs converting. It is kept in a local because the table
  // holds pointers, so it must live until the loop ends.
  const std::string version = to_string(m.version);
  const Field fields[] = {
      {"id", &m.id}, {"version", &version}, {"title", &m.title}, {"authors", &m.authors},
      {"description", &m.description}, {"channel", &m.channel}, {"mainExe", &m.mainExe},
      {"os", &m.os}, {"releaseNotes", &m.releaseNotes}, {"releaseNotesHtml", &m.releaseNotesHtml},
  };
  for (const Field& f : fields) {
    if (f.value->empty()) continue;
    lines.push_back("  " + std::string(f.name) + ": " + debug_quote(*f.value));
  }
}

// Entry names and sizes, in central-directory order.
std::vector<std::string> entry_lines(const fs::path& path) {
  std::vector<std::string> lines;
  int error = 0;
  // On failure libzip fills `error`, which is not read here: an archive that will not open simply
  // yields no entry lines.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return lines;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    // An entry whose stat fails is skipped rather than ending the listing.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    lines.push_back("  " + debug_quote(st.name) + "  " + std::to_string(st.size) + " bytes");
  }
  // The archive was opened read-only, so discarding it only frees it.
  zip_discard(archive);
  return lines;
}

// The bundle is loaded and its manifest read before any line is written. A bad archive or manifest
// therefore yields only an error message, with the path in front.
std::expected<InspectReport, std::string> inspect_package(const fs::path& path) {
  // The engine's texts name neither the file nor the step; the tool's do.
  Result<BundleZip> bundle = load_bundle_from_file(path);
  if (!bundle) return std::unexpected(display_path(path) + ": " + bundle.error().to_string());
  Result<Manifest> manifest = bundle->read_manifest();
  if (!manifest) {
    return std::unexpected(display_path(path) + ": manifest: " + manifest.error().to_string());
  }
  InspectReport report;
  report.lines.push_back("package " + display_path(path));
  std::error_code ec;
  // The error_code overload keeps a failing size query from throwing.
  report.lines.push_back("  size: " + std::to_string(fs::file_size(path, ec)) + " bytes");
  // When the digests cannot be computed, their lines are left out instead of failing the whole
  // report.
  if (auto digests = calculate_sha1_sha256(path)) {
    report.lines.push_back("  SHA1: " + digests->first);
    report.lines.push_back("  SHA256: " + digests->second);
  }
  report.lines.push_back("manifest");
  add_manifest_lines(*manifest, report.lines);
  report.lines.push_back("entries");
  for (std::string& line : entry_lines(path)) report.lines.push_back(std::move(line));
  // Only the damage list is taken from the entry check. Damage is reported beside the listing, so
  // the other lines still print.
  report.damage = check_package_entries(path).damage;
  return report;
}

// `text` is the file's whole content, already read by inspect_file, so the byte count given to
// feed_errors is the file's size.
std::expected<InspectReport, std::string> inspect_feed(
    const fs::path& path, const std::string& text,
    const std::optional<std::vector<PublicKey>>& keys) {
  Result<QuaystepAssetFeed> feed = read_feed(text);
  if (!feed) return std::unexpected(display_path(path) + ": " + feed.error().to_string());
  InspectReport report;
  report.lines.push_back("feed " + display_path(path) + ": " +
                         std::to_string(feed->Assets.size()) + " assets");
  for (const QuaystepAsset& a : feed->Assets) {
    report.lines.push_back("  " + a.PackageId + " " + a.Version + " " + a.Type + " " +
                           debug_quote(a.FileName) + " " + std::to_string(a.Size) + " bytes" +
                           (a.SHA256.empty() ? "" : " SHA256 " + a.SHA256));
  }
  // Warnings accumulate in a fixed order: asset warnings, release-control warnings, signature
  // warnings, then identity mismatches.
  report.warnings = feed_warnings(*feed);
  report.errors = feed_errors(*feed, text.size());
  // The current time is passed in, and no third argument is given.
  const ControlReport controls = describe_release_controls(text, unix_seconds_now(), std::nullopt);
  for (const std::string& line : controls.lines) report.lines.push_back("  " + line);
  report.warnings.insert(report.warnings.end(), controls.warnings.begin(), controls.warnings.end());
  std::optional<std::string> signature;
  // The signature is looked up at the feed's path with kSignatureSuffix appended. A signature that
  // cannot be read becomes a warning, and describe_signature then receives no signature.
  auto sig = read_signature_file(path.string() + std::string(kSignatureSuffix));
  if (sig) {
    signature = std::move(*sig);
  } else {
    report.warnings.push_back("the signature is malformed (" + sig.error() +
                              "): installs with keys refuse it");
  }
  SignatureReport signing = describe_signature(text, signature, keys);
  report.lines.insert(report.lines.end(), signing.lines.begin(), signing.lines.end());
  report.warnings.insert(report.warnings.end(), signing.warnings.begin(), signing.warnings.end());
  // Installs compare these byte for byte with their own id and channel.
  const std::pair<std::string_view, std::optional<std::string>> identity[] = {
      {kFeedPackageIdMember, feed->Assets.empty() ? std::nullopt
                                                  : std::optional(feed->Assets[0].PackageId)},
      {kFeedChannelMember, channel_of_feed_file(path.filename().string())}};
  // Each pair is a top-level member name and the value an install would hold. A warning is raised
  // only when the member is present as a string, an expected value is known and the two differ
  // byte for byte. For example, releases.beta.json whose channel member holds "stable" warns,
  // while a file named feed.json has no channel to compare.
  for (const auto& [member, expected] : identity) {
    auto named = feed_string_member(text, ascii_lower(member));
    // A member that is missing, is not a string or cannot be read is passed over silently here.
    if (!named || !*named || !expected || **named == *expected) continue;
    report.warnings.push_back("its " + std::string(member) + " is " + debug_quote(**named) +
                              ", not " + debug_quote(*expected) +
                              ": installs of that application and channel with keys refuse it");
  }
  return report;
}

// Accepts both cases of hex digit. The empty string passes, so callers check the length first.
bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> feed_warnings(const QuaystepAssetFeed& feed) {
  std::vector<std::string> warnings;
  // Version (as written after parsing) and type, lower-cased, to its first asset.
  std::map<std::string, std::size_t> seen;
  // One asset may collect several warnings, each one starting with its asset_label.
  for (std::size_t i = 0; i < feed.Assets.size(); ++i) {
    const QuaystepAsset& a = feed.Assets[i];
    const std::string label = asset_label(i, a);
    // The digest checks form one chain, so an asset lacking SHA256 gets exactly one warning about
    // it; its SHA1 is checked separately below.
    if (a.SHA1.empty() && a.SHA256.empty()) {
      warnings.push_back(label + ": no SHA1 and no SHA256; its download can never verify");
    } else if (a.SHA256.empty()) {
      warnings.push_back(label + ": no SHA256; only SHA1 will be checked");
    } else if (a.SHA256.size() != 64 || !is_hex(a.SHA256)) {
      warnings.push_back(label + ": SHA256 is not 64 hexadecimal digits");
    }
    // An empty SHA1 is allowed; only a present SHA1 must be 40 hex digits.
    if (!a.SHA1.empty() && (a.SHA1.size() != 40 || !is_hex(a.SHA1))) {
      warnings.push_back(label + ": SHA1 is not 40 hexadecimal digits");
    }
    auto version = parse_version(a.Version);
    if (!version) {
      warnings.push_back(label + ": version " + debug_quote(a.Version) +
                         " does not parse (" + version.error() + "); it is never offered");
    }
    if (!is_plain_file_name(a.FileName)) {
      warnings.push_back(label + ": file name is not a plain file name");
    }
    // The type is compared without regard to case, so "FULL" and "delta" are both accepted.
    const bool full = ascii_iequals(a.Type, "full");
    if (!full && !ascii_iequals(a.Type, "delta")) {
      warnings.push_back(label + ": type " + debug_quote(a.Type) +
                         " is neither Full nor Delta; it is never offered");
    }
    // Only parsed versions take part in the duplicate check. The key joins the lower-cased type
    // with the version as printed, so a Full and a Delta of one version never clash. For example,
    // "1.0.0" Full and "1.0.0" FULL both give "full 1.0.0", and the second is reported as a
    // duplicate of asset 1.
    if (version) {
      const std::string key = ascii_lower(a.Type) + " " + to_string(*version);
      auto [it, inserted] = seen.emplace(key, i);
      if (!inserted) {
        // A Full type prints as "Full" whatever its case; other types print as written.
        warnings.push_back(label + ": duplicate version " + to_string(*version) + " (" +
                           (full ? "Full" : a.Type) + ", as asset " +
                           std::to_string(it->second + 1) + ")");
      }
    }
    // A zero Size is only a warning; the asset stays listed.
    if (a.Size == 0) warnings.push_back(label + ": Size is 0");
  }
  return warnings;
}

std::vector<std::string> feed_errors(const QuaystepAssetFeed& feed, std::uint64_t feed_bytes) {
  std::vector<std::string> errors;
  // The limit itself is allowed: a feed of exactly kTextBodyLimit bytes passes.
  if (feed_bytes > kTextBodyLimit) {
    errors.push_back("the feed is " + std::to_string(feed_bytes) + " bytes, more than the " +
                     std::to_string(kTextBodyLimit) + " bytes clients accept");
  }
  // Every asset is compared with the first, byte for byte, so ids that differ only in case are
  // errors. A feed of zero or one asset never gets an id error.
  for (std::size_t i = 1; i < feed.Assets.size(); ++i) {
    if (feed.Assets[i].PackageId == feed.Assets[0].PackageId) continue;
    errors.push_back(asset_label(i, feed.Assets[i]) + ": package id " +
                     debug_quote(feed.Assets[i].PackageId) + " is not " +
                     debug_quote(feed.Assets[0].PackageId) + " (" + asset_label(0, feed.Assets[0]) +
                     "); clients of one would be offered the other's packages");
  }
  return errors;
}

// The whole file is read only to choose a reader. A package is then reopened by its path, while a
// feed is parsed from these bytes.
std::expected<InspectReport, std::string> inspect_file(
    const fs::path& path, const std::optional<std::vector<PublicKey>>& keys) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error().message);
  // Any file starting with "PK" goes to the package reader, so a non-ZIP file with that prefix
  // fails as a bad archive rather than as JSON.
  if (bytes->starts_with("PK")) return inspect_package(path);
  return inspect_feed(path, *bytes, keys);
}

namespace {

constexpr const char* kInspectHelp =
    "usage: quaystep inspect FILE [--keys KEYFILE]\n"
    "\n"
    "FILE is a package (.nupkg: shows its manifest, entries and digests) or a\n"
    "release feed (releases.CHANNEL.json: lists its assets and warns about\n"
    "missing digests, versions that do not parse, file names that are not\n"
    "plain file names, duplicate versions and unknown types). Every entry of\n"
    "a package is read whole, so that a bad CRC shows it as damaged. To check\n"
    "a feed against the files it names, use \"quaystep verify\". For a feed it\n"
    "also shows Expires, Serial and the signature FILE.sig beside it; with\n"
    "--keys KEYFILE (an install's quaystep-keys.pub, or a NAME.pub from\n"
    "quaystep keygen) the signature is verified and what an install holding\n"
    "those keys would refuse is a warning. A feed of more than one package id,\n"
    "or longer than the 10 MiB clients read, is an error.\n"
    "\n"
    "Exit status: 0 clean, 1 unreadable, damaged or in error, 2 bad command\n"
    "line, 3 warnings.\n";

// Checks the arguments before reading anything: exactly one positional file, then the optional key
// file.
std::expected<int, ToolError> inspect_command(const ParsedArgs& args) {
  if (auto ok = expect_positional(args, 1, "expected one file"); !ok) {
    return std::unexpected(ok.error());
  }
  auto keys = read_keys_option(args);
  if (!keys) return std::unexpected(keys.error());
  const std::string& file = args.positional[0];
  auto report = inspect_file(file, *keys);
  if (!report) return std::unexpected(ToolError{ErrorKind::input, report.error()});
  // Every section prints before the exit status is chosen, so a failing run still shows all of its
  // findings.
  for (const std::string& line : report->lines) std::printf("%s\n", line.c_str());
  for (const std::string& warning : report->warnings) {
    std::printf("warning: %s\n", warning.c_str());
  }
  for (const std::string& damage : report->damage) std::printf("damaged: %s\n", damage.c_str());
  for (const std::string& error : report->errors) std::printf("error: %s\n", error.c_str());
  // Errors take precedence over damage, and both over warnings. Either one fails the command with
  // an input error, which the tests expect to exit with status 1.
  if (!report->errors.empty()) {
    return std::unexpected(ToolError{ErrorKind::input, "clients cannot use " + file});
  }
  if (!report->damage.empty()) {
    return std::unexpected(ToolError{ErrorKind::input, file + " is damaged"});
  }
  // Warnings alone still succeed, only with a different status.
  return report->warnings.empty() ? kExitOk : kExitWarnings;
}

}  // namespace

const Command kInspectCommand{
    .name = "inspect",
    .summary = "show a package's manifest or a feed's assets, with warnings",
    .help = kInspectHelp,
    .options = {{"--keys"}, {}},
    .run = inspect_command,
};

}  // namespace quaystep::tool
