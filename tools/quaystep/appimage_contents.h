// tools/quaystep/appimage_contents.h
//
// What an AppImage carries, read before it is published. A type-2 AppImage
// is an ELF runtime followed by a squashfs image of its AppDir; the image
// starts where the runtime's ELF file ends and opens with the magic "hsqs"
// (format/appimage_layout.h).
//
// The image is unpacked by squashfs-tools' unsquashfs into a private
// temporary directory (mkdtemp, mode 0700), read, and removed again; nothing
// from the image is ever run, and unsquashfs is killed when it takes longer
// than the bound. The files read by name (the installed manifest, the key
// file) are opened without following links, and read up to a bound.
//
// Plain functions; safe from any thread. PrivateKeyScanner is a value for
// one thread.
#ifndef TOOLS_QUAYSTEP_APPIMAGE_CONTENTS_H_
#define TOOLS_QUAYSTEP_APPIMAGE_CONTENTS_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/appimage_layout.h"
#include "format/bundle.h"

namespace quaystep::tool {

// Where the installed manifest and the trusted keys lie in an AppDir.
inline constexpr std::string_view kInstalledManifestPath = "usr/bin/sq.version";
inline constexpr std::string_view kTrustedKeysPath = "usr/bin/quaystep-keys.pub";

struct AppImageReading {
  std::filesystem::path unsquashfs = "unsquashfs";  // looked up in PATH without a slash
  // A large image unpacks in seconds; a minute per GiB leaves room for a
  // slow disk, and anything past the bound is a stuck or runaway unpack.
  std::chrono::milliseconds time_bound = std::chrono::minutes(10);
};

struct AppImageContents {
  Manifest manifest;                             // usr/bin/sq.version
  std::optional<std::string> trusted_keys_text;  // usr/bin/quaystep-keys.pub, when present
  // Every regular file holding a PEM private key block, relative to the
  // AppDir ("/" separated), sorted; with the block's label.
  struct PrivateKeyFile {
    std::string path;
    std::string label;  // e.g. "PRIVATE KEY", "OPENSSH PRIVATE KEY"
  };
  std::vector<PrivateKeyFile> private_key_files;
};

// Unpacks and reads the AppImage `file`. Fails, naming the file, when it is
// not an AppImage, unsquashfs fails or overruns its bound, or the image
// holds no readable installed manifest.
std::expected<AppImageContents, std::string> read_appimage_contents(
    const std::filesystem::path& file, const AppImageReading& reading = {});

// Finds a complete PEM private key block ("-----BEGIN <label>-----", text
// lines holding base64, "-----END <label>-----", the label ending in
// "PRIVATE KEY") in bytes fed piece by piece. Programs that parse PEM keys
// carry the boundary lines as separate strings (a library's read-only
// data), which are not a key and are not reported.
class PrivateKeyScanner {
 public:
  enum class Keys {
    Any,
    // Only a key of the kind releases are signed with (an unencrypted
    // PKCS #8 Ed25519 key): compiled libraries carry keys of their own as
    // test vectors (GnuTLS's self-tests hold RSA, DSA, EC and GOST keys),
    // which are no secret of the app.
    SigningKeys,
  };
  explicit PrivateKeyScanner(Keys keys = Keys::Any) : keys_(keys) {}

  // Looks at `bytes`, the next piece of the file; keeps at most one
  // unfinished block between pieces.
  void feed(std::string_view bytes);
  // The file has ended: a block cut short by it is no key, and one that
  // ends with the file's last byte is.
  void finish();
  // The label of the first block found, once one has been.
  const std::optional<std::string>& found() const { return found_; }

 private:
  void scan(bool more_to_come);

  Keys keys_;
  std::string pending_;  // the unscanned tail: an unfinished block's start
  std::optional<std::string> found_;
};

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_APPIMAGE_CONTENTS_H_
