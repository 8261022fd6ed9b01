#include "tools/quaystep/sign.h"

#include <gtest/gtest.h>

#include <chrono>

#include "format/feed.h"
#include "format/freshness.h"
#include "format/signature.h"
#include "tools/quaystep/feed_json.h"
#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_text;
using test::make_appimage;
using test::write_sq_version;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A releases folder, an application folder to pack, and keys from keygen.
class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_ / "app" / "program", "#!/bin/sh\necho hello\n");
    fs::create_directories(releases());
    fs::create_directories(dir_ / "keys");
  }
  fs::path releases() const { return dir_ / "releases"; }
  fs::path feed(const std::string& channel = "stable") const {
    return releases() / feed_file_name(channel);
  }
  fs::path sig(const std::string& channel = "stable") const {
    return feed(channel).string() + ".sig";
  }
  // The private key's path; its id in `id`.
  fs::path make_key(const std::string& name, std::string* id = nullptr) {
    const fs::path key = dir_ / "keys" / name;
    auto made = generate_key_files(key);
    EXPECT_TRUE(made) << made.error();
    if (id != nullptr && made) *id = *made;
    return key;
  }
  PublicKey public_key(const fs::path& key) const {
    auto keys = parse_public_keys(read_file(key.string() + ".pub"));
    EXPECT_TRUE(keys) << keys.error();
    return keys ? keys->front() : PublicKey{};
  }
  std::pair<int, std::string> sign(const std::string& options) const {
    return run_tool("sign " + releases().string() + " --channel stable " + options);
  }
  // Packs an AppImage of the app folder made for this release: its own
  // manifest, and every key made so far among its trusted keys.
  std::pair<int, std::string> pack(const std::string& version, const std::string& channel,
                                   const std::string& options = {}) const {
    const fs::path app = dir_ / "app";
    write_sq_version(app, "App", version, channel);
    std::string trusted;
    for (const auto& entry : fs::directory_iterator(dir_ / "keys")) {
      if (entry.path().extension() == ".pub") trusted += read_file(entry.path());
    }
    if (!trusted.empty()) write_text(app / "usr" / "bin" / "quaystep-keys.pub", trusted);
    const fs::path image = dir_ / ("App-" + version + "-x86_64.AppImage");
    make_appimage(app, image);
    return run_tool("pack --id App --version " + version + " --channel " + channel +
                    " --appimage " + image.string() + " --out " + releases().string() + " " +
                    options);
  }
  TempDir dir_;
};

// sign sets Expires, Serial, PackageId and Channel and leaves every other
// byte as another writer left it; pack adds its release the same way.
TEST_F(SignTest, SignAndPackChangeOnlyTheMembersTheyOwn) {
  const fs::path key = make_key("release");
  const std::string original =
      "{\"Note\":\"kept \\u00e9\",   \"Serial\": 4,\n"
      " \"Assets\": [ {\"PackageId\":\"App\",\"Version\":\"1.0.0\",\"Type\":\"Full\","
      "\"FileName\":\"App-1.0.0-full.nupkg\",\"Size\":3,\"Mirror\":{\"u\":[1,2.50]}} ],\n"
      " \"Channel\":\"old\", \"Zed\": [ ] }\n";
  write_text(feed(), original);
  auto [status, out] = sign("--key " + key.string());
  ASSERT_EQ(status, 0) << out;
  const std::string signed_text = read_file(feed());
  auto freshness = read_feed_freshness(signed_text);
  ASSERT_TRUE(freshness && freshness->expires) << signed_text;
  std::string expected = original;
  expected.replace(expected.find("\"Serial\": 4"), 11, "\"Serial\": 5");
  expected.replace(expected.find("\"Channel\":\"old\""), 15, "\"Channel\":\"stable\"");
  expected.insert(expected.rfind(" }\n"), ",\n  \"Expires\": \"" +
                                              format_utc(*freshness->expires) +
                                              "\",\n  \"PackageId\": \"App\"");
  EXPECT_EQ(signed_text, expected);

  // Pack adds the next release after the last, keeping the unknown members.
  std::tie(status, out) = pack("1.1.0", "stable", "--sign " + key.string());
  ASSERT_EQ(status, 0) << out;
  const std::string packed = read_file(feed());
  for (const char* kept : {"{\"Note\":\"kept \\u00e9\",   \"Serial\": 6,\n",
                           "\"Size\":3,\"Mirror\":{\"u\":[1,2.50]}},\n",
                           "\"Channel\":\"stable\", \"Zed\": [ ],\n  \"Expires\": \""}) {
    EXPECT_TRUE(contains(packed, kept)) << kept << "\n" << packed;
  }
  Result<QuaystepAssetFeed> read = read_feed(packed);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->Assets.size(), 2u);
  EXPECT_EQ(read->Assets[1].Version, "1.1.0");
  auto signatures = parse_signatures(read_file(sig()));
  ASSERT_TRUE(signatures && signatures->size() == 1u);
  EXPECT_TRUE(verify_signature(packed, signatures->front(), public_key(key)));
}

// Unsigned or signed, a feed names the application and channel it is for.
TEST_F(SignTest, PackedFeedsNameTheirApplicationAndChannel) {
  auto [status, out] = pack("1.0.0", "beta");
  ASSERT_EQ(status, 0) << out;
  const std::string text = read_file(feed("beta"));
  for (const auto& [member, value] :
       {std::pair{"packageid", "App"}, std::pair{"channel", "beta"}}) {
    auto named = feed_string_member(text, member);
    ASSERT_TRUE(named && *named) << member << "\n" << text;
    EXPECT_EQ(**named, value);
  }
}

// One signature line per key, in the order given; each key once, eight at
// most; inspect shows every line.
TEST_F(SignTest, EveryKeySignsALineOfItsOwn) {
  std::string first_id, second_id;
  const fs::path first = make_key("first", &first_id);
  const fs::path second = make_key("second", &second_id);
  auto [status, out] =
      pack("1.0.0", "stable", "--sign " + first.string() + " --sign " + second.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(contains(out, "signed by keys " + first_id + ", " + second_id)) << out;
  auto signatures = parse_signatures(read_file(sig()));
  ASSERT_TRUE(signatures) << signatures.error();
  ASSERT_EQ(signatures->size(), 2u);
  EXPECT_EQ((*signatures)[0].key_id, first_id);
  EXPECT_EQ((*signatures)[1].key_id, second_id);
  const std::string text = read_file(feed());
  EXPECT_TRUE(verify_signature(text, (*signatures)[0], public_key(first)));
  EXPECT_TRUE(verify_signature(text, (*signatures)[1], public_key(second)));

  std::tie(status, out) =
      run_tool("inspect " + feed().string() + " --keys " + second.string() + ".pub");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(contains(out, "signature  by key " + first_id + " (not among the given keys)"))
      << out;
  EXPECT_TRUE(contains(out, "signature  valid, by key " + second_id)) << out;
  EXPECT_TRUE(contains(out, "package id App\nchannel    stable\n")) << out;

  fs::copy_file(first, dir_ / "keys" / "copy");
  std::tie(status, out) = sign("--key " + first.string() + " --key " +
                               (dir_ / "keys" / "copy").string() + " --key " + second.string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(contains(out, "is the same key as")) << out;
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += " --key " + first.string();
  std::tie(status, out) = sign(nine);
  EXPECT_EQ(status, 2) << out;
  EXPECT_TRUE(contains(out, "at most 8 keys")) << out;
  EXPECT_EQ(read_file(feed()), text);
}

// Installs trust their key file only: a signing without a key of the
// current signature waits for --new-key, which then names who is left out.
TEST_F(SignTest, LeavingOutAKeyOfTheChannelIsRefusedUnlessAskedFor) {
  std::string old_id, new_id;
  const fs::path old_key = make_key("old", &old_id);
  const fs::path new_key = make_key("new", &new_id);
  auto [status, out] = pack("1.0.0", "stable", "--sign " + old_key.string());
  ASSERT_EQ(status, 0) << out;
  const std::string feed_before = read_file(feed()), sig_before = read_file(sig());

  std::tie(status, out) = sign("--key " + new_key.string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(contains(out, "is signed by key " + old_id + ", which would no longer sign it"))
      << out;
  EXPECT_TRUE(contains(out, "--new-key")) << out;
  std::tie(status, out) = pack("1.1.0", "stable", "--sign " + new_key.string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(contains(out, "--sign OLDKEY --sign NEWKEY")) << out;
  EXPECT_FALSE(fs::exists(releases() / "App-1.1.0-full.nupkg"));
  EXPECT_EQ(read_file(feed()), feed_before);
  EXPECT_EQ(read_file(sig()), sig_before);

  // Both keys: nobody is left out.
  std::tie(status, out) = sign("--key " + old_key.string() + " --key " + new_key.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(contains(out, "warning")) << out;
  std::tie(status, out) = sign("--key " + new_key.string() + " --new-key");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(contains(out, "warning: key " + old_id + " no longer signs the feed: installs whose "
                                                       "usr/bin/quaystep-keys.pub lacks key " +
                                new_id + " refuse it"))
      << out;
  auto signatures = parse_signatures(read_file(sig()));
  ASSERT_TRUE(signatures && signatures->size() == 1u);
  EXPECT_EQ(signatures->front().key_id, new_id);
}

// Beside a signed channel, a new channel is signed or said to be unsigned,
// and one that differs from an existing channel in letter case is a typo.
TEST_F(SignTest, ChannelTyposBesideSignedChannelsAreRefused) {
  const fs::path key = make_key("release");
  auto [status, out] = pack("1.0.0", "stable", "--sign " + key.string());
  ASSERT_EQ(status, 0) << out;
  struct Case {
    std::string channel;
    std::string options;
    int status;
    std::string message_part;
  };
  const Case cases[] = {
      {"Stable", "", 2, "did you mean stable?"},
      {"STABLE", "--sign " + key.string(), 2, "did you mean stable?"},
      {"beta", "", 2, "pass --sign KEYFILE to sign it too, or --unsigned"},
      {"beta", "--sign " + key.string() + " --unsigned", 2, "not both"},
      {"beta", "--unsigned", 0, ""},
      {"candidate", "--sign " + key.string(), 0, ""},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.options);
    const std::string release = "1." + std::to_string(version++) + ".0";
    std::tie(status, out) = pack(release, c.channel, c.options);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_TRUE(contains(out, c.message_part)) << out;
    // Only a malformed command line is answered with the usage text.
    EXPECT_EQ(contains(out, "usage:"), c.message_part == "not both") << out;
    EXPECT_EQ(fs::exists(feed(c.channel)), c.status == 0);
    EXPECT_EQ(fs::exists(releases() / ("App-" + release + "-full.nupkg")), c.status == 0);
  }
  EXPECT_TRUE(fs::exists(sig("candidate")));
  EXPECT_FALSE(fs::exists(sig("beta")));
}

// verify checks what installs with keys check: the signature lines, expiry
// and the channel the feed names.
TEST_F(SignTest, VerifyChecksSignaturesExpiryAndTheChannel) {
  std::string id;
  const fs::path key_file = make_key("release", &id);
  auto key = read_private_key(key_file);
  ASSERT_TRUE(key) << key.error();
  const std::int64_t day = 24 * 3600;
  struct Case {
    std::string name;
    std::int64_t expires_in;
    std::string channel;
    bool tampered;
    bool keys;
    int status;
    std::string message_part;
  };
  const Case cases[] = {
      {"valid", 10 * day, "stable", false, true, 0,
       "ok      releases.stable.json signature by key " + id},
      {"without keys", 10 * day, "stable", false, false, 0,
       "releases.stable.json: signature not checked: no public key given"},
      {"signature of other bytes", 10 * day, "stable", true, true, 1,
       "releases.stable.json signature by key " + id + " does not match the feed"},
      {"expiring tomorrow", day, "stable", false, true, 3, "in less than 3 days"},
      {"expired", -3600, "stable", false, true, 1, "releases.stable.json: expired at "},
      {"another channel", 10 * day, "beta", false, true, 1,
       "releases.stable.json: its Channel is \"beta\", not \"stable\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / ("verify" + std::to_string(n++));
    const std::string text = "{\"Assets\": [], \"PackageId\": \"App\", \"Channel\": \"" +
                             c.channel + "\", \"Expires\": \"" +
                             format_utc(now_seconds() + c.expires_in) + "\", \"Serial\": 1}\n";
    write_text(folder / "releases.stable.json", text);
    auto signature = sign_message(c.tampered ? text + " " : text, *key);
    ASSERT_TRUE(signature);
    write_text(folder / "releases.stable.json.sig", format_signatures({*signature}));
    auto [status, out] = run_tool("verify " + folder.string() +
                                  (c.keys ? " --keys " + key_file.string() + ".pub" : ""));
    EXPECT_EQ(status, c.status) << out;
    EXPECT_TRUE(contains(out, c.message_part)) << out;
  }
}

// inspect judges a signed feed as an install holding the keys would: one
// naming another channel or application is refused there, so it warns; a
// signature file longer than installs read is not read whole.
TEST_F(SignTest, InspectWarnsOfWhatInstallsWithTheKeysRefuse) {
  const fs::path key_file = make_key("release");
  auto key = read_private_key(key_file);
  ASSERT_TRUE(key) << key.error();
  const std::string expires = format_utc(now_seconds() + 24 * 3600 * 10);
  const std::string asset =
      R"({"PackageId":"App","Version":"1.0.0","Type":"Full","FileName":"App-1.0.0-full.nupkg",)"
      R"("SHA256":")" + std::string(64, 'A') + R"(","Size":3})";
  struct Case {
    const char* name;
    std::string identity;
    std::string signature_padding;  // appended to the .sig
    std::string warning;            // empty: none
  };
  const Case cases[] = {
      {"as published", R"("PackageId":"App","Channel":"stable")", "", ""},
      {"another channel", R"("PackageId":"App","Channel":"beta")", "",
       "its Channel is \"beta\", not \"stable\": installs of that application and channel with "
       "keys refuse it"},
      {"another application", R"("PackageId":"Other","Channel":"stable")", "",
       "its PackageId is \"Other\", not \"App\""},
      {"a signature file over 4096 bytes", R"("PackageId":"App","Channel":"stable")",
       std::string(5000, '\n'), "the signature is malformed (larger than 4096 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "{\"Assets\": [" + asset + "], \"Expires\": \"" + expires +
                             "\", \"Serial\": 1, " + c.identity + "}\n";
    write_text(feed(), text);
    auto signature = sign_message(text, *key);
    ASSERT_TRUE(signature);
    write_text(sig(), format_signatures({*signature}) + c.signature_padding);
    auto [status, out] =
        run_tool("inspect " + feed().string() + " --keys " + key_file.string() + ".pub");
    EXPECT_EQ(status, c.warning.empty() ? 0 : 3) << out;
    if (!c.warning.empty()) {
      EXPECT_TRUE(contains(out, c.warning)) << out;
    }
  }
}

// A serial at the top of its range cannot grow: sign refuses instead of
// wrapping round to 0, which every install that took it would refuse.
TEST_F(SignTest, ASerialThatCannotGrowIsNotWrapped) {
  const fs::path key = make_key("release");
  const std::string text =
      "{\"Assets\": [], \"PackageId\": \"App\", \"Serial\": 18446744073709551615}\n";
  write_text(feed(), text);
  auto [status, out] = sign("--key " + key.string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(contains(out, "its Serial is 18446744073709551615, the largest there is")) << out;
  EXPECT_EQ(read_file(feed()), text);
  EXPECT_FALSE(fs::exists(sig()));
}

// A feed signed before it named its application and channel is one that
// installs with keys refuse: inspect says so.
TEST_F(SignTest, InspectWarnsOfASignedFeedThatNamesNoApplicationOrChannel) {
  const fs::path key_file = make_key("release");
  auto key = read_private_key(key_file);
  ASSERT_TRUE(key) << key.error();
  const std::string text = "{\"Assets\": [], \"Expires\": \"" +
                           format_utc(now_seconds() + 24 * 3600 * 10) + "\", \"Serial\": 1}\n";
  write_text(feed(), text);
  auto signature = sign_message(text, *key);
  ASSERT_TRUE(signature);
  write_text(sig(), format_signatures({*signature}));
  auto [status, out] =
      run_tool("inspect " + feed().string() + " --keys " + key_file.string() + ".pub");
  EXPECT_EQ(status, 3) << out;
  for (const char* member : {"PackageId", "Channel"}) {
    EXPECT_TRUE(contains(out, std::string("warning: the feed is signed but lacks ") + member +
                                  ": installs with keys refuse it (sign it again)"))
        << out;
  }
}

TEST_F(SignTest, MessagesSayWhatToDoInstead) {
  const fs::path key = make_key("release");
  write_text(feed(), "{\"Assets\": [], \"PackageId\": \"App\"}\n");
  auto [status, out] = sign("--key " + key.string() + ".pub");
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(contains(out, key.string() + ".pub is the public half of a key; signing needs the "
                                           "private key, " + key.string() +
                                " (PEM, \"-----BEGIN PRIVATE KEY-----\")"))
      << out;
  // pack says the same with the same status, and no usage text: the command
  // line is well formed.
  std::tie(status, out) = pack("1.0.0", "stable", "--sign " + key.string() + ".pub");
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(contains(out, ".pub is the public half of a key")) << out;
  EXPECT_FALSE(contains(out, "usage:")) << out;

  // Run from the build tree, check finds no install around itself.
  std::tie(status, out) = run_tool("check --url http://127.0.0.1:9/");
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(contains(out, "This application is not properly installed")) << out;
  EXPECT_TRUE(contains(out, "pass --root INSTALL_ROOT")) << out;
}

}  // namespace
}  // namespace quaystep::tool
