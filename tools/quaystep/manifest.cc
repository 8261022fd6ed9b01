/*
 * Writes the installed manifest of a release and exposes this as the "manifest" command.
 * write_installed_manifest first validates the id, channel and version, then builds the Manifest
 * and renders it as XML. It reads that XML back and compares it before writing the file, so only a
 * manifest that reads back is written. manifest_command turns the parsed command line into
 * ManifestOptions and reports the result. kManifestCommand registers the command with its help
 * text.
 */
#include "tools/quaystep/manifest.h"

#include <cstdio>

#include "format/bundle.h"
#include "format/semver.h"
#include "base/text.h"
#include "release/atomic_file.h"
#include "format/manifest_writer.h"
#include "tools/quaystep/cli.h"

namespace quaystep::tool {
namespace fs = std::filesystem;
using release::write_file_atomically;

std::expected<void, std::string> write_installed_manifest(const ManifestOptions& o) {
  // Id and channel are checked with is_safe_name before anything is built; a bad version is
  // rejected with the parser's own message appended.
  if (!is_safe_name(o.id)) return std::unexpected("invalid id " + debug_quote(o.id));
  if (!is_safe_name(o.channel)) return std::unexpected("invalid channel " + debug_quote(o.channel));
  auto version = parse_version(o.version);
  if (!version) {
    return std::unexpected("invalid version " + debug_quote(o.version) + ": " + version.error());
  }
  Manifest manifest;
  manifest.id = o.id;
  manifest.version = *version;
  // There is no title option, so the title is the id.
  manifest.title = o.id;
  manifest.channel = o.channel;
  const std::string xml = manifest_xml(manifest);
  // A manifest the library cannot read would leave the application "not
  // properly installed"; it is never written.
  Result<Manifest> back = read_manifest_from_string(xml);
  // Only id, version and channel are compared, the three fields the help text says the library
  // reads; the title is not compared.
  if (!back || back->id != o.id || back->version != *version || back->channel != o.channel) {
    return std::unexpected("the manifest does not read back: " +
                           (back ? std::string("fields differ") : back.error().to_string()));
  }
  // This is reached only after the read-back succeeds, so a failed check creates no file.
  if (auto written = write_file_atomically(o.out, xml); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

namespace {

constexpr const char* kManifestHelp =
    "usage: quaystep manifest --id ID --version V --channel C --out FILE\n"
    "\n"
    "Writes the installed manifest of release V of application ID on channel C\n"
    "to FILE: in an AppDir, usr/bin/sq.version beside usr/bin/UpdateNix. The\n"
    "library reads the installed id, version and channel from it; use the id\n"
    "and channel you give \"pack\".\n"
    "\n"
    "Exit status: 0 written, 1 failed, 2 bad command line.\n";

std::expected<int, ToolError> manifest_command(const ParsedArgs& args) {
  // Index 0 means the command takes no positional arguments at all.
  if (auto ok = expect_positional(args, 0, "unexpected argument"); !ok) {
    return std::unexpected(ok.error());
  }
  // Once all four options are known to be present, the dereferences of args.value below each have
  // a value.
  if (auto ok = require_options(args, {"--id", "--version", "--channel", "--out"}); !ok) {
    return std::unexpected(ok.error());
  }
  // The order follows ManifestOptions' fields: id, version, channel, out.
  ManifestOptions options{*args.value("--id"), *args.value("--version"), *args.value("--channel"),
                          *args.value("--out")};
  if (auto written = write_installed_manifest(options); !written) {
    return std::unexpected(ToolError{ErrorKind::failed, written.error()});
  }
  // The confirmation is printed only after the file has been written.
  std::printf("wrote %s (%s %s, channel %s)\n", options.out.c_str(), options.id.c_str(),
              options.version.c_str(), options.channel.c_str());
  return kExitOk;
}

}  // namespace

const Command kManifestCommand{
    .name = "manifest",
    .summary = "write the installed manifest (usr/bin/sq.version) of a first release",
    .help = kManifestHelp,
    .options = {{"--id", "--version", "--channel", "--out"}, {}},
    .run = manifest_command,
};

}  // namespace quaystep::tool
