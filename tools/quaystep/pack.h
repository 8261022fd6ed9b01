// tools/quaystep/pack.h
//
// "quaystep pack": turns an AppImage into a release. Writes the full package
// "<id>-<version>-full.nupkg" (a ZIP holding "<id>.nuspec" and the AppImage
// stored as "lib/app/<file name>": docs/payload-convention.md), a delta
// package "<id>-<version>-delta.nupkg" from the full release of the channel
// just below in version order whose file is in the releases folder, and
// adds both to "releases.<channel>.json" with sizes and digests, the notes
// (Markdown and HTML) in the full one only. Packages are written before the
// feed, each file atomically, so a feed never names a file that is missing
// or half written. A delta that would not be smaller than the full package
// is not published. Refused before anything is written: an AppImage whose
// installed manifest (usr/bin/sq.version) names another id, version or
// channel than the release, one that carries a PEM private key in any of
// its files, one whose key file does not list a key the feed is signed
// with (unless allowed), a feed of another package id, and a feed that
// would grow past what clients accept. Packs into one folder take turns
// through its ReleasesLock.
#ifndef TOOLS_QUAYSTEP_PACK_H_
#define TOOLS_QUAYSTEP_PACK_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/records.h"
#include "format/signature.h"
#include "tools/quaystep/appimage_contents.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/releases_lock.h"

namespace quaystep::tool {

struct PackOptions {
  std::string id;
  std::string version;
  std::string channel;
  std::filesystem::path appimage;
  std::filesystem::path releases_dir;
  std::optional<std::filesystem::path> notes_file;  // Markdown
  // The public halves of the keys the feed will be signed with: the
  // AppImage's usr/bin/quaystep-keys.pub must list one of them, or the
  // installs it makes refuse the next signed feed (or, without the file,
  // stop checking signatures). Empty when the feed is not signed.
  std::vector<PublicKey> signing_keys;
  bool allow_unkeyed = false;  // pack a signed release whose app lacks its key
  AppImageReading reading;
  bool show_progress = true;  // on stderr, when a terminal
};

struct PackResult {
  QuaystepAsset full;
  std::optional<QuaystepAsset> delta;
  std::string delta_base_version;  // empty without a delta
  std::string no_delta_reason;     // why there is none, without a delta
  // Why the delta patches a changed AppImage as bytes rather than inside
  // its image, when it does.
  std::string image_note;
  std::filesystem::path feed_path;
};

// Takes the releases folder's lock for the whole call.
std::expected<PackResult, std::string> pack_release(const PackOptions& options);
// The same under `held`, the caller's lock on options.releases_dir.
std::expected<PackResult, std::string> pack_release(const PackOptions& options,
                                                    const ReleasesLock& held);

// The "quaystep pack" command's row in the tool's table.
extern const Command kPackCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_PACK_H_
