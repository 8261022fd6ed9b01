// format/signature.h
//
// Ed25519 signatures over release feeds, and the text forms in which keys
// and signatures travel. Every cryptographic step goes through OpenSSL's
// EVP interface; nothing here is hand-written arithmetic.
//
// Trusted keys (the install's key file, kTrustedKeysFileName beside the
// installed manifest): UTF-8 text, one key per line, the standard base64 of
// the 32-byte raw Ed25519 public key, then optionally blanks and a free
// comment. Blank lines and lines whose first non-blank character is '#' are
// skipped. Several keys may be listed; a signature by any of them counts.
//
// Signature file ("releases.<channel>.json.sig"): 1 to kMaxSignatureLines
// lines, at most kMaxSignatureFileBytes in all, each
//   ed25519 KEYID SIGNATURE
// separated by single spaces. Lines end in LF or CR LF; the last line's end
// is optional; an empty line is an error. KEYID is key_id() of the signing
// key, SIGNATURE the standard base64 of the 64-byte Ed25519 signature over
// the feed's bytes exactly as served. Several lines carry the signatures of
// several keys over the same bytes, so that a feed stays valid for installs
// holding either key while keys are rotated.
//
// A key id is the first 8 bytes of the SHA-256 of the raw public key, as 16
// lower-case hex digits: short enough to read aloud, only used to pick and
// name a key, never trusted on its own.
//
// Values and pure functions; safe from any thread.
#ifndef FORMAT_SIGNATURE_H_
#define FORMAT_SIGNATURE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep {

// The trusted key file's name in the install's bin directory.
inline constexpr std::string_view kTrustedKeysFileName = "quaystep-keys.pub";
// Appended to the feed's file name to name its signature.
inline constexpr std::string_view kSignatureSuffix = ".sig";
// A signature file is refused past either limit: one line takes 110 bytes,
// so both leave room only for what signing ever writes.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;
inline constexpr std::size_t kMaxSignatureLines = 8;

struct PublicKey {
  std::array<std::uint8_t, 32> raw{};
  std::string comment;  // from the key file; may be empty
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct FeedSignature {
  std::string key_id;                   // 16 lower-case hex digits
  std::array<std::uint8_t, 64> bytes{};
  friend bool operator==(const FeedSignature&, const FeedSignature&) = default;
};

// An Ed25519 private key: the 32-byte seed from which the key pair follows.
struct PrivateKey {
  std::array<std::uint8_t, 32> seed{};
};

// First 8 bytes of SHA-256(raw), lower-case hex.
std::string key_id(const PublicKey& key);

// The keys in a key file's text. Fails with "line N: ..." on a line that is
// not a key, and with "no keys" when none is listed: a present but empty
// file must not read as "signatures switched off".
std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view text);

// One key file line, ending in '\n'; parse_public_keys reads it back.
std::string format_public_key(const PublicKey& key);

// One signature line (with or without its line end); the message says what
// is wrong with it.
std::expected<FeedSignature, std::string> parse_signature(std::string_view text);

// One signature line, ending in '\n'.
std::string format_signature(const FeedSignature& signature);

// Every line of a signature file, in order (1 to kMaxSignatureLines). The
// message names the line at fault ("line N: ...") or the limit exceeded.
std::expected<std::vector<FeedSignature>, std::string> parse_signatures(std::string_view text);

// The signature file's text: one line per signature, each ending in '\n'.
std::string format_signatures(const std::vector<FeedSignature>& signatures);

// True only when `signature` is a valid Ed25519 signature by `key` over
// `message` (the key id is not looked at).
bool verify_signature(std::string_view message, const FeedSignature& signature,
                      const PublicKey& key);

// A fresh key pair from the system's random source; nullopt when OpenSSL
// cannot make one.
std::optional<PrivateKey> generate_private_key();

// The public half of `key`.
std::optional<PublicKey> public_key_of(const PrivateKey& key);

// Signs `message`; the signature names the key's id.
std::optional<FeedSignature> sign_message(std::string_view message, const PrivateKey& key);

// A private key in PEM (PKCS #8, "BEGIN PRIVATE KEY"), as OpenSSL writes it,
// and back.
std::optional<std::string> private_key_to_pem(const PrivateKey& key);
std::expected<PrivateKey, std::string> private_key_from_pem(std::string_view pem);

// SHA-256 of `bytes`, upper-case hex (as the engine writes every digest).
std::string sha256_hex(std::string_view bytes);

// Standard base64 with padding, and its strict inverse (no blanks, no line
// breaks, padding required).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quaystep

#endif  // FORMAT_SIGNATURE_H_
