// tools/quaystep/sign.h
//
// Signed releases on the tool's side: "quaystep keygen" makes a key pair,
// "quaystep sign" (and "pack --sign") signs a channel's feed, and check and
// inspect describe a feed's signature. Formats are the engine's
// (format/signature.h, format/freshness.h): the private key is a PEM file
// readable by its owner only, the public key one line of the install's key
// file, the signature "releases.<channel>.json.sig" beside the feed.
//
// Signing sets the feed's members "Expires" (now plus the days asked for),
// "Serial" (one above the feed's previous serial), "PackageId" and
// "Channel" (binding the feed to its application and channel), leaving
// every other byte of the feed as it was, then writes the signature, one
// line per key; each file atomically, the feed first. A client that
// fetches between the two writes sees a mismatch and refuses that one
// check. "sign" holds the folder's ReleasesLock while it reads and writes;
// sign_feed expects its caller to hold it.
//
// Installs trust the keys of their key file only, so a signing that leaves
// out a key of the channel's current signature locks out every install
// trusting none of the others: it is refused unless asked for (new_key).
#ifndef TOOLS_QUAYSTEP_SIGN_H_
#define TOOLS_QUAYSTEP_SIGN_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/signature.h"
#include "tools/quaystep/cli.h"

namespace quaystep::tool {

inline constexpr int kDefaultExpiryDays = 30;

struct SignOptions {
  std::filesystem::path releases_dir;
  std::string channel;
  // PEM private keys, 1 to kMaxSignatureLines, none twice.
  std::vector<std::filesystem::path> key_files;
  int expires_in_days = kDefaultExpiryDays;
  // Signing may leave out keys of the channel's current signature.
  bool new_key = false;
  // The option that names a key, for messages ("--key", "--sign").
  std::string key_option = "--key";
};

struct SignResult {
  std::filesystem::path feed_path;
  std::filesystem::path signature_path;
  std::vector<std::string> key_ids;  // in the order of key_files
  std::int64_t expires = 0;  // Unix seconds
  std::uint64_t serial = 0;
  // Keys of the previous signature that no longer sign (only with new_key).
  std::vector<std::string> dropped_key_ids;
};

// Writes `out` (private key, mode 0600, never over an existing file) and
// `out`.pub (its key file line). Gives the key's id.
std::expected<std::string, std::string> generate_key_files(const std::filesystem::path& out);

// Reads the PEM private key at `path`. Given the public half (a key file
// line), says so and names the file that is needed.
std::expected<PrivateKey, std::string> read_private_key(const std::filesystem::path& path);

// The text of the signature file at `path`, read no further than installs
// read one (kMaxSignatureFileBytes); nullopt when there is none. Fails with
// "larger than N bytes" for a longer one, or with why it cannot be read.
std::expected<std::optional<std::string>, std::string> read_signature_file(
    const std::filesystem::path& path);

// The key ids of the signature file at `path` (nullopt when there is
// none); fails on one that cannot be read or is malformed.
std::expected<std::optional<std::vector<std::string>>, std::string> signature_key_ids(
    const std::filesystem::path& path);

// Which keys of the current signature at `signature_path` `key_ids` leave
// out. Without `new_key` leaving one out fails, with a message that says
// what it would do and how to go on (`key_option` names the option).
std::expected<std::vector<std::string>, std::string> keys_left_out(
    const std::filesystem::path& signature_path, const std::vector<std::string>& key_ids,
    bool new_key, std::string_view key_option);

// The warning for a signing that left keys out (empty when none was).
std::string left_out_warning(const std::vector<std::string>& dropped,
                             const std::vector<std::string>& key_ids);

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

// pack's "--sign KEYFILE... [--expires-in DAYS] [--new-key] | --unsigned":
// checked before pack writes anything, applied after. A signed channel (a
// ".sig" beside the feed) is packed only with --sign; in a folder where any
// channel is signed, a new channel needs --sign or --unsigned, and one
// differing from an existing channel in letter case only is refused.
struct PackSigning {
  std::optional<SignOptions> options;  // absent without --sign
  std::uint64_t previous_serial = 0;
  std::filesystem::path signature_path;
};
std::expected<PackSigning, ToolError> prepare_pack_signing(
    const ParsedArgs& args, const std::filesystem::path& releases_dir, const std::string& channel);
// Signs when asked and prints what it did; `command` ("quaystep pack")
// heads its warning.
std::expected<int, ToolError> finish_pack_signing(const PackSigning& signing, const char* command);

// "--keys KEYFILE" of inspect and verify: the public keys of the file, or
// nullopt without the option.
std::expected<std::optional<std::vector<PublicKey>>, ToolError> read_keys_option(
    const ParsedArgs& args);

// The "quaystep keygen" and "quaystep sign" commands' rows in the tool's
// table.
extern const Command kKeygenCommand;
extern const Command kSignCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_SIGN_H_
