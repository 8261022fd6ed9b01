// tools/quaystep/sign.h
//
// Signed releases on the tool's side: "quaystep keygen" makes a key pair,
// "quaystep sign" (and "pack --sign") signs a channel's feed, and check and
// inspect describe a feed's signature. Formats are the engine's
// (engine/signature.h, engine/freshness.h): the private key is a PEM file
// readable by its owner only, the public key one line of the install's key
// file, the signature "releases.<channel>.json.sig" beside the feed.
//
// Signing rewrites the feed with the members "Expires" (now plus the days
// asked for) and "Serial" (one above the feed's previous serial), then
// writes the signature; each file atomically, the feed first. A client that
// fetches between the two writes sees a mismatch and refuses that one
// check. "sign" holds the folder's ReleasesLock while it reads and writes;
// sign_feed expects its caller to hold it.
#ifndef TOOLS_QUAYSTEP_SIGN_H_
#define TOOLS_QUAYSTEP_SIGN_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/signature.h"
#include "tools/quaystep/cli.h"

namespace quaystep::tool {

inline constexpr int kDefaultExpiryDays = 30;

struct SignOptions {
  std::filesystem::path releases_dir;
  std::string channel;
  std::filesystem::path key_file;  // PEM private key
  int expires_in_days = kDefaultExpiryDays;
};

struct SignResult {
  std::filesystem::path feed_path;
  std::filesystem::path signature_path;
  std::string key_id;
  std::int64_t expires = 0;  // Unix seconds
  std::uint64_t serial = 0;
};

// Writes `out` (private key, mode 0600, never over an existing file) and
// `out`.pub (its key file line). Gives the key's id.
std::expected<std::string, std::string> generate_key_files(const std::filesystem::path& out);

// Reads the PEM private key at `path`.
std::expected<PrivateKey, std::string> read_private_key(const std::filesystem::path& path);

// The Serial of the feed file at `path`: 0 when the file or the member is
// missing.
std::expected<std::uint64_t, std::string> feed_serial(const std::filesystem::path& path);

// Signs the channel's feed with serial `previous_serial` + 1 (default: the
// feed's own serial + 1). The caller holds the folder's ReleasesLock.
std::expected<SignResult, std::string> sign_feed(
    const SignOptions& options, std::optional<std::uint64_t> previous_serial = std::nullopt);

// What check and inspect print about a feed's signature: lines, and
// warnings for what installs with keys would refuse. `signature` is the
// text of the ".sig" (nullopt when there is none); `keys`, when given, are
// checked against it.
struct SignatureReport {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};
SignatureReport describe_signature(const std::string& feed_bytes,
                                   const std::optional<std::string>& signature,
                                   const std::optional<std::vector<PublicKey>>& keys);

// "--sign KEYFILE [--expires-in DAYS]" of pack: DAYS from its text, or a
// message.
std::expected<int, std::string> parse_expiry_days(const std::optional<std::string>& text);

// pack's "--sign KEYFILE [--expires-in DAYS]": read before pack rewrites
// the feed (which drops the serial), applied after. A signed channel (a
// ".sig" beside the feed) is packed only with --sign.
struct PackSigning {
  std::optional<SignOptions> options;  // absent without --sign
  std::uint64_t previous_serial = 0;
  std::filesystem::path signature_path;
};
std::expected<PackSigning, std::string> prepare_pack_signing(
    const ParsedArgs& args, const std::filesystem::path& releases_dir, const std::string& channel);
// Signs when asked, prints what it did; the command's exit status.
int finish_pack_signing(const PackSigning& signing, const char* command);

int run_keygen(const std::vector<std::string>& args);
int run_sign(const std::vector<std::string>& args);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_SIGN_H_
