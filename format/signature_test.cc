#include "format/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaystep {
namespace {

PrivateKey key_from(std::uint8_t fill) {
  PrivateKey key;
  key.seed.fill(fill);
  return key;
}

TEST(Base64, RoundTripsEveryShortLengthAndRefusesLooseShapes) {
  std::string bytes;
  for (int length = 0; length <= 7; ++length) {
    SCOPED_TRACE(length);
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64_decode(encoded), bytes);
    bytes += static_cast<char>(0xF0 + length);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Zm9v\nYmFy", "Zm=v", "Z===", "Zm9*"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
}

TEST(Signature, SignsVerifiesAndRefusesAnyChange) {
  const PrivateKey key = key_from(7);
  const std::optional<PublicKey> public_key = public_key_of(key);
  ASSERT_TRUE(public_key);
  const std::string message = "{\"Assets\":[]}";
  const std::optional<FeedSignature> signature = sign_message(message, key);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->key_id, key_id(*public_key));
  EXPECT_TRUE(verify_signature(message, *signature, *public_key));

  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string changed = message;
    changed[i] ^= 1;
    EXPECT_FALSE(verify_signature(changed, *signature, *public_key)) << i;
  }
  EXPECT_FALSE(verify_signature(message + " ", *signature, *public_key));
  FeedSignature flipped = *signature;
  flipped.bytes[63] ^= 0x80;
  EXPECT_FALSE(verify_signature(message, flipped, *public_key));
  EXPECT_FALSE(verify_signature(message, *signature, *public_key_of(key_from(8))));
}

TEST(Signature, KeyIdIsSixteenLowerHexDigitsOfTheKey) {
  const std::string a = key_id(*public_key_of(key_from(1)));
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, key_id(*public_key_of(key_from(2))));
}

TEST(Signature, FileLineRoundTripsAndMalformedLinesSayWhy) {
  const FeedSignature signature = *sign_message("feed", key_from(3));
  const std::string line = format_signature(signature);
  EXPECT_TRUE(line.starts_with("ed25519 " + signature.key_id + " "));
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(parse_signature(line), signature);
  EXPECT_EQ(parse_signature(line.substr(0, line.size() - 1)), signature);  // no line end

  const std::string sig64 = line.substr(8 + 16 + 1, 88);
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "on one line"},
      {"ed25519", "on one line"},
      {"rsa 0123456789abcdef " + sig64, "algorithm"},
      {"ed25519 0123456789ABCDEF " + sig64, "key id"},
      {"ed25519 0123456789abcde " + sig64, "key id"},
      {"ed25519 0123456789abcdef " + sig64.substr(0, 84), "64 bytes"},
      {"ed25519 0123456789abcdef " + sig64 + " extra", "64 bytes"},
      {"ed25519  0123456789abcdef " + sig64, "key id"},
      {"<html>404</html>", "on one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_signature(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.why), std::string::npos) << parsed.error();
  }
}

TEST(SignatureFile, LinesEndInLfOrCrLfTheLastOptionallyAndNothingElseIsALine) {
  const FeedSignature a = *sign_message("feed", key_from(3));
  const FeedSignature b = *sign_message("feed", key_from(4));
  std::string line_a = format_signature(a);
  std::string line_b = format_signature(b);
  line_a.pop_back();  // the line ends are the cases' own
  line_b.pop_back();
  const struct {
    std::string text;
    std::vector<FeedSignature> signatures;  // empty: refused
    const char* why;
  } cases[] = {
      {line_a, {a}, nullptr},
      {line_a + "\n", {a}, nullptr},
      {line_a + "\r\n", {a}, nullptr},
      {line_a + "\n" + line_b, {a, b}, nullptr},
      {line_a + "\r\n" + line_b + "\r\n", {a, b}, nullptr},
      {line_b + "\n" + line_a + "\n" + line_b + "\n", {b, a, b}, nullptr},
      {"", {}, "empty"},
      {"\n", {}, "line 1: empty"},
      {line_a + "\n\n", {}, "line 2: empty"},
      {line_a + "\n\n" + line_b, {}, "line 2: empty"},
      {line_a + "\r", {}, "line 1: a carriage return"},
      {line_a + "\r\r\n", {}, "line 1: a carriage return"},
      {line_a + "\n" + line_b + " \n", {}, "line 2: the signature is not"},
      {" " + line_a, {}, "line 1: the algorithm"},
      {line_a + "\n" + "ed25519 0123456789ABCDEF x", {}, "line 2: the key id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_signatures(c.text);
    if (c.why == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.signatures);
      EXPECT_EQ(parse_signatures(format_signatures(*parsed)), *parsed);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.why), std::string::npos) << parsed.error();
  }
}

TEST(SignatureFile, HoldsAtMostEightLinesAndFourKilobytes) {
  const FeedSignature signature = *sign_message("feed", key_from(5));
  const std::vector<FeedSignature> eight(kMaxSignatureLines, signature);
  const std::string text = format_signatures(eight);
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += format_signature(signature);
  EXPECT_EQ(text, lines);
  EXPECT_EQ(parse_signatures(text), eight);

  auto nine = parse_signatures(text + format_signature(signature));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(), "more than 8 lines");

  // Over the size limit, refused before any line is looked at.
  auto large = parse_signatures(text + std::string(kMaxSignatureFileBytes, ' '));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "larger than 4096 bytes");
  EXPECT_EQ(format_signatures({}), "");
}

TEST(PublicKeys, ReadsKeysCommentsAndSkipsBlankAndHashLines) {
  PublicKey first = *public_key_of(key_from(1));
  first.comment = "release key 2026";
  const PublicKey second = *public_key_of(key_from(2));
  const std::string text = "# keys of the install\n\n" + format_public_key(first) + "  \t\r\n" +
                           format_public_key(second);
  auto keys = parse_public_keys(text);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<PublicKey>{first, second}));

  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {"", "no keys"},
      {"# only a comment\n", "no keys"},
      {format_public_key(first) + "not-base64!\n", "line 2: "},
      {"AAAA\n", "line 1: "},  // three bytes, not thirty-two
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_public_keys(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
  }
}

TEST(PrivateKeys, GeneratedKeysDifferAndSurvivePem) {
  const std::optional<PrivateKey> a = generate_private_key();
  const std::optional<PrivateKey> b = generate_private_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->seed, b->seed);
  const std::optional<std::string> pem = private_key_to_pem(*a);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto back = private_key_from_pem(*pem);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->seed, a->seed);
  EXPECT_FALSE(private_key_from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(private_key_from_pem(format_public_key(*public_key_of(*a))));
}

TEST(Sha256Hex, DigestsTheBytesInUpperCase) {
  EXPECT_EQ(sha256_hex("abc"),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
}  // namespace quaystep
