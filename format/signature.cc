/*
 * Implements Ed25519 key handling, the key-file and signature-file text forms, SHA-256 hex digests
 * and strict base64 on OpenSSL's EVP and BIO calls. Text is parsed line by line into PublicKey and
 * FeedSignature values, and the format functions write the same line shapes back. The
 * cryptographic functions rebuild an OpenSSL key from the raw public bytes or the private seed on
 * each call and keep no state between calls. OpenSSL failures are returned through failed(), which
 * empties the thread's error queue before the value is handed back.
 */
#include "format/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/crypto.h"
#include "base/misc.h"
#include "base/text.h"

namespace quaystep {
namespace {

constexpr std::string_view kAlgorithm = "ed25519";
constexpr std::size_t kKeyIdBytes = 8;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// OpenSSL keeps failures in a per-thread queue; ours are reported as values,
// so the queue is emptied rather than left for the next user of the thread
// (libcurl's TLS reads it).
template <class T>
T failed(T value) {
  ERR_clear_error();
  return value;
}

// Builds the OpenSSL key from the 32-byte seed alone; signing, public-key derivation and PEM
// export all start here.
Pkey private_pkey(const PrivateKey& key) {
  return Pkey([&] {
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(),
                                        key.seed.size());
  });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Spaces, tabs and CRs go from both ends, so a CR LF line end or trailing blanks leave no mark on
// a key or its comment.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (is_blank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// `text` decoded into exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  // A decode failure or a wrong length gives nullopt: a 44-character key text decodes to 32 bytes
  // and passes for N of 32, while 33 bytes would not.
  std::optional<std::string> decoded = base64_decode(text);
  if (!decoded || decoded->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

bool is_key_id(std::string_view text) {
  if (text.size() != 2 * kKeyIdBytes) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Each group of up to 3 bytes becomes 4 characters: 32 bytes need 4*((32+2)/3) = 44, plus 1 for
  // the NUL, and the resize keeps the 44 EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // + the NUL it writes
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     bytes_of(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips blanks and counts padding as zero bytes, so the
  // shape is checked here first and the padding taken off after.
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) return std::nullopt;
  // At most two trailing '=' count as padding, and each is taken off the decoded length at the
  // end.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // Every character before the padding must be in the alphabet, so an '=' in the middle or a blank
  // is refused here.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                     static_cast<int>(text.size()));
  if (length < 0) return failed(std::optional<std::string>());
  // For "QQ==" padding is 2, the buffer holds 3 bytes, EVP_DecodeBlock reports 3, and the result
  // is the single byte 0x41.
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const MdCtx ctx([] { return EVP_MD_CTX_new(); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return failed(std::string());
  }
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

std::string key_id(const PublicKey& key) {
  const std::string digest = sha256_hex(
      std::string_view(reinterpret_cast<const char*>(key.raw.data()), key.raw.size()));
  // A failed digest leaves sha256_hex empty; the id then becomes 16 '?', which is_key_id refuses,
  // so such an id cannot be read back by parse_signature.
  if (digest.size() < 2 * kKeyIdBytes) return std::string(2 * kKeyIdBytes, '?');
  // sha256_hex writes upper case; the first 16 digits, the first 8 bytes, are lowered to form the
  // id.
  return ascii_lower(digest.substr(0, 2 * kKeyIdBytes));
}

std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view text) {
  std::vector<PublicKey> keys;
  // Skipped lines are counted too, so an error names the line as an editor numbers it.
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The test comes after trim, so an indented '#' still marks a comment.
    if (line.empty() || line.front() == '#') continue;
    std::size_t blank = 0;
    while (blank < line.size() && !is_blank(line[blank])) ++blank;
    // The key is the run before the first space or tab; the rest, trimmed, becomes the comment,
    // empty when nothing follows.
    auto raw = decode_exact<32>(line.substr(0, blank));
    if (!raw) {
      return std::unexpected("line " + std::to_string(line_number) +
                             ": not the base64 of a 32-byte Ed25519 public key");
    }
    keys.push_back({*raw, std::string(trim(line.substr(blank)))});
  }
  if (keys.empty()) return std::unexpected("no keys");
  return keys;
}

std::string format_public_key(const PublicKey& key) {
  const std::string raw(key.raw.begin(), key.raw.end());
  std::string line = base64_encode(raw);
  if (!key.comment.empty()) line += " " + key.comment;
  return line + "\n";
}

std::expected<FeedSignature, std::string> parse_signature(std::string_view text) {
  // At most one line end (LF, CR LF or a lone CR) is taken off, so a line is accepted with or
  // without it.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const std::size_t first = text.find(' ');
  // With no first space, second stays npos and one error covers both missing separators.
  const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected("expected \"ed25519 KEYID SIGNATURE\" on one line");
  }
  const std::string_view algorithm = text.substr(0, first);
  const std::string_view id = text.substr(first + 1, second - first - 1);
  // Everything after the second space is the signature, so any further space reaches the base64
  // decoder, which refuses it.
  const std::string_view encoded = text.substr(second + 1);
  if (algorithm != kAlgorithm) return std::unexpected("the algorithm is not ed25519");
  if (!is_key_id(id)) return std::unexpected("the key id is not 16 lower-case hex digits");
  auto bytes = decode_exact<64>(encoded);
  if (!bytes) return std::unexpected("the signature is not the base64 of 64 bytes");
  return FeedSignature{std::string(id), *bytes};
}

std::string format_signature(const FeedSignature& signature) {
  const std::string raw(signature.bytes.begin(), signature.bytes.end());
  return std::string(kAlgorithm) + " " + signature.key_id + " " + base64_encode(raw) + "\n";
}

std::expected<std::vector<FeedSignature>, std::string> parse_signatures(std::string_view text) {
  if (text.size() > kMaxSignatureFileBytes) {
    return std::unexpected("larger than " + std::to_string(kMaxSignatureFileBytes) + " bytes");
  }
  if (text.empty()) return std::unexpected(std::string("empty"));
  std::vector<FeedSignature> signatures;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    if (line_number > kMaxSignatureLines) {
      return std::unexpected("more than " + std::to_string(kMaxSignatureLines) + " lines");
    }
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Only a line end's CR goes: parse_signature would also take a lone CR
    // at the very end, which is no line end.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string where = "line " + std::to_string(line_number) + ": ";
    // A doubled LF, as in "...\n\n", gives an empty line and is refused.
    if (line.empty()) return std::unexpected(where + "empty");
    // A CR still here was no line end, such as one at the end of a last line with no LF after it.
    if (line.find('\r') != std::string_view::npos) {
      return std::unexpected(where + "a carriage return outside a line end");
    }
    auto signature = parse_signature(line);
    if (!signature) return std::unexpected(where + signature.error());
    signatures.push_back(std::move(*signature));
  }
  return signatures;
}

std::string format_signatures(const std::vector<FeedSignature>& signatures) {
  std::string text;
  for (const FeedSignature& signature : signatures) text += format_signature(signature);
  return text;
}

bool verify_signature(std::string_view message, const FeedSignature& signature,
                      const PublicKey& key) {
  const Pkey pkey([&] {
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size());
  });
  const MdCtx ctx([] { return EVP_MD_CTX_new(); });
  if (!pkey || !ctx) return failed(false);
  // Ed25519 hashes the message itself: no digest is named, and the whole
  // message goes in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return failed(false);
  }
  const int verified = EVP_DigestVerify(ctx.get(), signature.bytes.data(), signature.bytes.size(),
                                        bytes_of(message), message.size());
  // A bad signature (0) and an error (negative) both give false, and both go through failed() so
  // the queue is emptied either way.
  return verified == 1 ? true : failed(false);
}

std::optional<PrivateKey> generate_private_key() {
  const PkeyCtx ctx([] { return EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr); });
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    return failed(std::optional<PrivateKey>());
  }
  const Pkey pkey(made);
  PrivateKey key;
  // length starts at the buffer size and becomes the count written; anything but 32 means no full
  // seed was read.
  std::size_t length = key.seed.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), key.seed.data(), &length) != 1 ||
      length != key.seed.size()) {
    return failed(std::optional<PrivateKey>());
  }
  return key;
}

std::optional<PublicKey> public_key_of(const PrivateKey& key) {
  const Pkey pkey = private_pkey(key);
  PublicKey public_key;
  std::size_t length = public_key.raw.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_key.raw.data(), &length) != 1 ||
      length != public_key.raw.size()) {
    return failed(std::optional<PublicKey>());
  }
  return public_key;
}

std::optional<FeedSignature> sign_message(std::string_view message, const PrivateKey& key) {
  // The public half is derived first because the signature names the key by the key_id of that
  // half.
  const std::optional<PublicKey> public_key = public_key_of(key);
  const Pkey pkey = private_pkey(key);
  const MdCtx ctx([] { return EVP_MD_CTX_new(); });
  if (!public_key || !pkey || !ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return failed(std::optional<FeedSignature>());
  }
  FeedSignature signature;
  signature.key_id = key_id(*public_key);
  std::size_t length = signature.bytes.size();
  // Ed25519 signs the whole message in one call; a length other than 64 counts as failure.
  if (EVP_DigestSign(ctx.get(), signature.bytes.data(), &length, bytes_of(message),
                     message.size()) != 1 ||
      length != signature.bytes.size()) {
    return failed(std::optional<FeedSignature>());
  }
  return signature;
}

std::optional<std::string> private_key_to_pem(const PrivateKey& key) {
  const Pkey pkey = private_pkey(key);
  const Bio bio([] { return BIO_new(BIO_s_mem()); });
  if (!pkey || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failed(std::optional<std::string>());
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so its bytes are copied into the returned string.
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return failed(std::optional<std::string>());
  return std::string(data, static_cast<std::size_t>(length));
}

std::expected<PrivateKey, std::string> private_key_from_pem(std::string_view pem) {
  const Bio bio([&] { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); });
  if (!bio) return failed(std::unexpected(std::string("out of memory")));
  const Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return failed(std::unexpected(std::string("not a PEM private key")));
  // Checked before the seed is read: an X25519 key also has a 32-byte raw private form and would
  // otherwise pass as a seed.
  if (EVP_PKEY_id(pkey.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(std::string("not an Ed25519 key"));
  }
  PrivateKey key;
  std::size_t length = key.seed.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), key.seed.data(), &length) != 1 ||
      length != key.seed.size()) {
    return failed(std::unexpected(std::string("cannot read the Ed25519 key")));
  }
  return key;
}

}  // namespace quaystep
