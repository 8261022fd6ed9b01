#include "tools/quaystep/appimage_contents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "format/signature.h"
#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_text;

class AppImageContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Images are unpacked in here: nothing may be left behind.
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    test::write_sq_version(dir_ / "app", "App", "1.2.3", "beta");
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "an unpacked image was left in " << dir_ / "tmp";
    ::unsetenv("TMPDIR");
  }
  fs::path image() {
    const fs::path out = dir_ / "App.AppImage";
    test::make_appimage(dir_ / "app", out);
    return out;
  }
  TempDir dir_;
};

TEST_F(AppImageContentsTest, ImageStartsWhereTheRuntimesElfFileEnds) {
  EXPECT_EQ(squashfs_offset(image()), test::appimage_runtime().size());
  test::make_appimage(dir_ / "app", dir_ / "bare.AppImage", test::bare_elf_header());
  EXPECT_EQ(squashfs_offset(dir_ / "bare.AppImage"), 64u);
}

TEST_F(AppImageContentsTest, FilesWithoutThatLayoutAreNoAppImages) {
  const std::string header = test::bare_elf_header();
  std::string far_table = header;  // e_shoff at its largest
  far_table.replace(40, 8, std::string(8, '\xff'));
  std::string overflowing = far_table;  // and one entry more: past 64 bits
  overflowing[60] = 1;
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;
  };
  const Case cases[] = {
      {"empty", "", "it does not start with an ELF runtime"},
      {"script", "#!/bin/sh\nexit 0\n", "it does not start with an ELF runtime"},
      {"ELF header cut short", header.substr(0, 40), "its ELF header is damaged"},
      {"section table past the end of the file", far_table,
       "its ELF runtime is cut short: its section headers end at byte 18446744073709551615, "
       "past the file's 64 bytes"},
      {"section table past what 64 bits count", overflowing, "its ELF header is damaged"},
      {"ELF program alone", header, "no squashfs image (\"hsqs\") follows its ELF runtime at byte 64"},
      {"something else after it", header + "PK\x03\x04 a zip",
       "no squashfs image (\"hsqs\") follows its ELF runtime at byte 64"},
      {"magic cut short", header + "hsq",
       "no squashfs image (\"hsqs\") follows its ELF runtime at byte 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir_ / "file", c.bytes);
    auto offset = squashfs_offset(dir_ / "file");
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error(), (dir_ / "file").string() + " is not an AppImage: " + c.why);
  }
  fs::create_directories(dir_ / "folder.AppImage");
  auto offset = squashfs_offset(dir_ / "folder.AppImage");
  ASSERT_FALSE(offset);
  EXPECT_NE(offset.error().find("not a regular file"), std::string::npos) << offset.error();
}

TEST_F(AppImageContentsTest, ReadsManifestKeysAndEveryPrivateKeyWithoutFollowingLinks) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + std::string(64, 'Q') +
                          "\n-----END PRIVATE KEY-----\n";
  write_text(dir_ / "app" / "usr" / "bin" / "quaystep-keys.pub", "# keys\n");
  write_text(dir_ / "app" / "z" / "deep" / "key.pem", pem);
  write_text(dir_ / "app" / "a.pem", pem);
  // In a program or library only a signing key counts: libraries carry
  // test keys of their own.
  const std::optional<std::string> signing_pem = private_key_to_pem(*generate_private_key());
  ASSERT_TRUE(signing_pem);
  write_text(dir_ / "app" / "usr" / "lib" / "libtests.so", test::bare_elf_header() + pem);
  write_text(dir_ / "app" / "usr" / "lib" / "libapp.so", test::bare_elf_header() + *signing_pem);
  // Links out of the image are not followed, neither while looking for
  // keys nor to the files read by name.
  write_text(dir_ / "outside.pem", pem);
  fs::create_symlink(dir_ / "outside.pem", dir_ / "app" / "link.pem");
  // A directory the image keeps read-only is still read and removed.
  fs::permissions(dir_ / "app" / "z", fs::perms(0555));
  auto contents = read_appimage_contents(image());
  fs::permissions(dir_ / "app" / "z", fs::perms(0755));
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_EQ(contents->manifest.id, "App");
  EXPECT_EQ(to_string(contents->manifest.version), "1.2.3");
  EXPECT_EQ(contents->manifest.channel, "beta");
  EXPECT_EQ(contents->trusted_keys_text, "# keys\n");
  std::vector<std::string> found;
  for (const auto& file : contents->private_key_files) found.push_back(file.path + " " + file.label);
  EXPECT_EQ(found, (std::vector<std::string>{"a.pem PRIVATE KEY", "usr/lib/libapp.so PRIVATE KEY",
                                              "z/deep/key.pem PRIVATE KEY"}));

  fs::rename(dir_ / "app" / "usr" / "bin" / "sq.version", dir_ / "manifest");
  fs::create_symlink(dir_ / "manifest", dir_ / "app" / "usr" / "bin" / "sq.version");
  contents = read_appimage_contents(image());
  ASSERT_FALSE(contents);
  EXPECT_NE(contents.error().find("usr/bin/sq.version is not a regular file"), std::string::npos)
      << contents.error();
}

// unsquashfs is a program of the system; one that fails, or hangs, gives
// a message naming the image, and a hung one is stopped at the bound.
TEST_F(AppImageContentsTest, UnsquashfsFailingOrOverrunningItsBoundIsReported) {
  const fs::path file = image();
  write_text(dir_ / "hangs", "#!/bin/sh\nexec sleep 600\n");
  write_text(dir_ / "fails", "#!/bin/sh\necho 'FATAL ERROR: bad image' >&2\nexit 1\n");
  for (const char* name : {"hangs", "fails"}) fs::permissions(dir_ / name, fs::perms(0755));

  const auto start = std::chrono::steady_clock::now();
  auto contents = read_appimage_contents(
      file, {.unsquashfs = dir_ / "hangs", .time_bound = std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error(), "cannot unpack " + file.string() + ": " + (dir_ / "hangs").string() +
                                  " did not finish within 300 ms and was stopped");

  contents = read_appimage_contents(file, {.unsquashfs = dir_ / "fails"});
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error(), "cannot unpack " + file.string() + ": " + (dir_ / "fails").string() +
                                  " exited with status 1: FATAL ERROR: bad image");

  // The real one, on an image whose squashfs is damaged after its magic.
  std::string bytes = read_file(file);
  bytes.replace(test::appimage_runtime().size() + 4, 64, std::string(64, '\x5a'));
  write_text(dir_ / "damaged.AppImage", bytes);
  contents = read_appimage_contents(dir_ / "damaged.AppImage");
  ASSERT_FALSE(contents);
  EXPECT_NE(contents.error().find("cannot unpack " + (dir_ / "damaged.AppImage").string() +
                                  ": unsquashfs exited with status "),
            std::string::npos)
      << contents.error();
}

// Programs that read PEM keys carry the boundary lines as strings of their
// own; only a whole block with a key's worth of base64 counts.
TEST(PrivateKeyScannerTest, FindsWholeBlocksOnlyWhereverThePiecesAreCut) {
  const std::string body = "MC4CAQAwBQYDK2VwBCIEIGx1bWl2YWxlLXRlc3Qta2V5LW5vdC1yZWFsLi4uLi4u";
  constexpr char kParserStrings[] = "-----BEGIN RSA PRIVATE KEY-----\0-----END RSA PRIVATE KEY-----";
  const std::optional<std::string> signing_pem = private_key_to_pem(*generate_private_key());
  ASSERT_TRUE(signing_pem);
  using Keys = PrivateKeyScanner::Keys;
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> label;
    Keys keys = Keys::Any;
  };
  const Case cases[] = {
      {"a signing key among signing keys only", "\x7f" "ELF" + *signing_pem, "PRIVATE KEY",
       Keys::SigningKeys},
      {"a library's test key, then a signing key",
       "-----BEGIN RSA PRIVATE KEY-----\n" + body + "\n-----END RSA PRIVATE KEY-----\n" +
           *signing_pem,
       "PRIVATE KEY", Keys::SigningKeys},
      {"PKCS #8 of another kind among signing keys only",
       "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA" +
           std::string(40, 'x') + "\n-----END PRIVATE KEY-----\n",
       std::nullopt, Keys::SigningKeys},
      {"PKCS #8", "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n",
       "PRIVATE KEY"},
      {"inside other bytes, line ends CRLF, no final line end",
       std::string("\x7f" "ELF\0\0", 6) + "-----BEGIN RSA PRIVATE KEY-----\r\n" + body + "\r\n" +
           body + "\r\n-----END RSA PRIVATE KEY-----",
       "RSA PRIVATE KEY"},
      {"encrypted, with headers",
       "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" +
           body + "\n-----END EC PRIVATE KEY-----\n",
       "EC PRIVATE KEY"},
      {"after a boundary that was not a block",
       "-----BEGIN OPENSSH PRIVATE KEY-----" + std::string(1, '\0') +
           "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "\n-----END OPENSSH PRIVATE KEY-----\n",
       "OPENSSH PRIVATE KEY"},
      {"a parser's boundary strings",
       std::string(kParserStrings, sizeof kParserStrings),
       std::nullopt},
      {"a public key", "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n",
       std::nullopt},
      {"a certificate", "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n",
       std::nullopt},
      {"an example in a text",
       "-----BEGIN PRIVATE KEY-----\n(your key here)\n-----END PRIVATE KEY-----\n", std::nullopt},
      {"ends under another label",
       "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END RSA PRIVATE KEY-----\n", std::nullopt},
      {"cut off before its end", "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIV",
       std::nullopt},
      {"binary inside",
       "-----BEGIN PRIVATE KEY-----\n" + body + "\n\x01\n-----END PRIVATE KEY-----\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then in two pieces cut at every place, then a byte at a time.
    PrivateKeyScanner whole(c.keys);
    whole.feed(c.text);
    whole.finish();
    EXPECT_EQ(whole.found(), c.label);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      PrivateKeyScanner scanner(c.keys);
      scanner.feed(std::string_view(c.text).substr(0, cut));
      scanner.feed(std::string_view(c.text).substr(cut));
      scanner.finish();
      ASSERT_EQ(scanner.found(), c.label) << "cut at " << cut;
    }
    PrivateKeyScanner bytewise(c.keys);
    for (const char byte : c.text) bytewise.feed(std::string_view(&byte, 1));
    bytewise.finish();
    EXPECT_EQ(bytewise.found(), c.label);
  }
}

}  // namespace
}  // namespace quaystep::tool
