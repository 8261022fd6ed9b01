// Fuzz target for the texts of signed feeds. The first byte picks the
// reader, the rest is its input: 0 a trusted key file, 1 a signature file
// (one line or several), 2 a feed's Expires, Serial, PackageId and Channel
// members, anything else a UTC time. Whatever reads must write back to
// something that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/freshness.h"
#include "format/signature.h"
#include "fuzz/check.h"

namespace {

void keys(std::string_view text) {
  auto keys = quaystep::parse_public_keys(text);
  if (!keys) {
    FUZZ_CHECK(!keys.error().empty());
    return;
  }
  FUZZ_CHECK(!keys->empty());
  std::string written;
  for (const quaystep::PublicKey& key : *keys) written += quaystep::format_public_key(key);
  auto again = quaystep::parse_public_keys(written);
  FUZZ_CHECK(again && *again == *keys);
}

void signature(std::string_view text) {
  if (auto signature = quaystep::parse_signature(text)) {
    FUZZ_CHECK(signature->key_id.size() == 16);
    auto again = quaystep::parse_signature(quaystep::format_signature(*signature));
    FUZZ_CHECK(again && *again == *signature);
  }
  auto signatures = quaystep::parse_signatures(text);
  if (!signatures) {
    FUZZ_CHECK(!signatures.error().empty());
    return;
  }
  FUZZ_CHECK(text.size() <= quaystep::kMaxSignatureFileBytes);
  FUZZ_CHECK(!signatures->empty() && signatures->size() <= quaystep::kMaxSignatureLines);
  const std::string written = quaystep::format_signatures(*signatures);
  auto again = quaystep::parse_signatures(written);
  FUZZ_CHECK(again && *again == *signatures);
  // A file of one line reads as parse_signature reads it.
  if (signatures->size() == 1) {
    FUZZ_CHECK(quaystep::parse_signature(text) == signatures->front());
  }
}

void members(std::string_view json) {
  auto claims = quaystep::read_signed_feed_claims(json);
  auto freshness = quaystep::read_feed_freshness(json);
  // The identity members only ever add failures.
  if (claims) {
    FUZZ_CHECK(freshness && freshness->expires == claims->freshness.expires &&
               freshness->serial == claims->freshness.serial);
    if (claims->package_id && claims->channel) {
      FUZZ_CHECK(!quaystep::identity_problem(*claims, *claims->package_id, *claims->channel));
      FUZZ_CHECK(quaystep::identity_problem(*claims, *claims->package_id + "x", *claims->channel));
    }
  }
  if (!freshness || !freshness->expires) return;
  FUZZ_CHECK(quaystep::parse_utc(quaystep::format_utc(*freshness->expires)) == freshness->expires);
}

void utc(std::string_view text) {
  const std::optional<std::int64_t> seconds = quaystep::parse_utc(text);
  if (seconds) FUZZ_CHECK(quaystep::format_utc(*seconds) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: keys(text); break;
    case 1: signature(text); break;
    case 2: members(text); break;
    default: utc(text); break;
  }
  return 0;
}
