#include "format/feed.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quaystep {
namespace {

QuaystepAsset asset_with(std::string QuaystepAsset::*field, std::string value) {
  QuaystepAsset asset;
  asset.*field = std::move(value);
  return asset;
}

struct ReadCase {
  const char* name;
  std::string json;
  std::vector<QuaystepAsset> assets;
};

TEST(ReadFeed, ReadsMembersByLowerCasedName) {
  QuaystepAsset full;
  full.PackageId = "app";
  full.Version = "1.2.3-beta.1";
  full.Type = "Full";
  full.FileName = "app-1.2.3-beta.1-full.nupkg";
  full.SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  full.SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  full.Size = 1234;
  full.NotesMarkdown = "# Notes\n\u00e9";
  full.NotesHtml = "<h1>Notes</h1>";
  QuaystepAsset lower_names;
  lower_names.PackageId = "p";
  lower_names.Version = "1.0.0";
  lower_names.Type = "delta";
  lower_names.FileName = "f";
  lower_names.Size = 7;
  QuaystepAsset max_size;
  max_size.Size = 18446744073709551615ull;

  const ReadCase cases[] = {
      {"every member", R"({"Assets":[{"PackageId":"app","Version":"1.2.3-beta.1","Type":"Full",
          "FileName":"app-1.2.3-beta.1-full.nupkg",
          "SHA1":"da39a3ee5e6b4b0d3255bfef95601890afd80709",
          "SHA256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
          "Size":1234,"NotesMarkdown":"# Notes\n\u00e9","NotesHtml":"<h1>Notes</h1>"}]})",
       {full}},
      {"other letter case", R"({"assets":[{"packageid":"p","VERSION":"1.0.0","type":"delta",
          "filename":"f","size":7}]})",
       {lower_names}},
      {"empty object", "{}", {}},
      {"empty assets", R"({"Assets":[]})", {}},
      {"empty asset", R"({"Assets":[{}]})", {QuaystepAsset{}}},
      {"document order", R"({"Assets":[{"Version":"2"},{"Version":"1"}]})",
       {asset_with(&QuaystepAsset::Version, "2"), asset_with(&QuaystepAsset::Version, "1")}},
      {"members of one asset stay out of the next",
       R"({"Assets":[{"Version":"2","Size":3,"NotesHtml":"h"},{"FileName":"f"},{}]})",
       {[] {
          QuaystepAsset a;
          a.Version = "2";
          a.Size = 3;
          a.NotesHtml = "h";
          return a;
        }(),
        asset_with(&QuaystepAsset::FileName, "f"), QuaystepAsset{}}},
      {"largest size", R"({"Assets":[{"Size":18446744073709551615}]})", {max_size}},
      {"size zero written negative", R"({"Assets":[{"Size":-0}]})", {QuaystepAsset{}}},
      {"other members ignored",
       R"({"Channel":null,"Assets":[{"Extra":[1,{"a":null}],"Siz":1.5e3,"size ":"x"}],"x":1.5})",
       {QuaystepAsset{}}},
      // Of names that lower-case alike, the last in byte order wins.
      {"filename after FileName", R"({"Assets":[{"FileName":"A","filename":"b"}]})",
       {asset_with(&QuaystepAsset::FileName, "b")}},
      {"filename before FileName", R"({"Assets":[{"filename":"b","FileName":"A"}]})",
       {asset_with(&QuaystepAsset::FileName, "b")}},
      {"FileName over FILENAME", R"({"Assets":[{"FileName":"b","FILENAME":"A"}]})",
       {asset_with(&QuaystepAsset::FileName, "b")}},
      // The loser is dropped before its type is looked at.
      {"losing null ignored", R"({"Assets":[{"FileName":null,"filename":"b"}]})",
       {asset_with(&QuaystepAsset::FileName, "b")}},
      // A name written twice keeps its later value, whatever lies between.
      {"later duplicate", R"({"Assets":[{"Type":"a","Type":"b"}]})",
       {asset_with(&QuaystepAsset::Type, "b")}},
      {"duplicate loses to other case", R"({"Assets":[{"Type":"a","type":"x","Type":"b"}]})",
       {asset_with(&QuaystepAsset::Type, "x")}},
      {"later assets wins", R"({"Assets":null,"Assets":[{}]})", {QuaystepAsset{}}},
      {"escaped name", R"({"Assets":[{"Ver\u0073ion":"v"}]})",
       {asset_with(&QuaystepAsset::Version, "v")}},
      // KELVIN SIGN lower-cases to an ASCII k, escaped or written out.
      {"kelvin sign escaped", R"({"Assets":[{"PAC\u212AAGEID":"k"}]})",
       {asset_with(&QuaystepAsset::PackageId, "k")}},
      {"kelvin sign raw", "{\"Assets\":[{\"PAC\xE2\x84\xAA" "AGEID\":\"k\"}]}",
       {asset_with(&QuaystepAsset::PackageId, "k")}},
      {"kelvin sign wins over K", R"({"Assets":[{"PAC\u212AAGEID":"k","PACKAGEID":"a"}]})",
       {asset_with(&QuaystepAsset::PackageId, "k")}},
      // Full lower-casing turns U+0130 into i and U+0307, so no match; a
      // simple mapping would give "filename".
      {"dotted capital I", R"({"Assets":[{"F\u0130LENAME":"x"}]})", {QuaystepAsset{}}},
      // LONG S is already lower case; only case folding would make it s.
      {"long s", R"({"Assets":[{"\u017Fize":3}]})", {QuaystepAsset{}}},
      {"nul in name", R"({"Assets":[{"size\u0000":3}]})", {QuaystepAsset{}}},
      // Names are matched a machine word at a time: a byte 0x20 below a
      // key's digit is another name, not that digit in upper case.
      {"digit positions exact",
       R"({"Assets":[{"SHA\u0011":null,"Sha25\u0016":null,"sha\u0012\u0015\u0016":1}]})",
       {QuaystepAsset{}}},
      {"every key length in upper case",
       R"({"Assets":[{"TYPE":"t","SHA256":"s","FILENAME":"f","PACKAGEID":"p","NOTESMARKDOWN":"m",
          "filenamE":"g","Typ":"x","NOTESMARKDOWNS":"y"}]})",
       {[] {
         QuaystepAsset a;
         a.Type = "t";
         a.SHA256 = "s";
         a.FileName = "g";
         a.PackageId = "p";
         a.NotesMarkdown = "m";
         return a;
       }()}},
      {"values kept as decoded", R"({"Assets":[{"NotesHtml":"a\u0000\"\\\ud83d\ude00\u0001"}]})",
       {asset_with(&QuaystepAsset::NotesHtml, std::string("a\0\"\\\xF0\x9F\x98\x80\x01", 9))}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<QuaystepAssetFeed> feed = read_feed(c.json);
    ASSERT_TRUE(feed.has_value()) << feed.error().to_string();
    EXPECT_EQ(feed->Assets, c.assets);
  }
}

struct FailCase {
  std::string json;
  const char* message;  // nullptr: the parser's own text, not pinned
};

constexpr const char* kNumberProblem = "Problem while parsing a number";

// The million-digit integer of a member that is read or ignored.
std::string million_digits() { return "9" + std::string(999'999, '0'); }

const std::vector<FailCase>& fail_cases() {
  static const std::vector<FailCase> cases = {
      {"[]", "invalid type: sequence, expected a map"},
      {R"("x")", "invalid type: string \"x\", expected a map"},
      {"null", "invalid type: null, expected a map"},
      {"3", "invalid type: integer `3`, expected a map"},
      {R"({"Assets":null})", "invalid type: null, expected a sequence"},
      {R"({"Assets":{}})", "invalid type: map, expected a sequence"},
      {R"({"assets":"[]"})", "invalid type: string \"[]\", expected a sequence"},
      {R"({"Assets":[],"Assets":null})", "invalid type: null, expected a sequence"},
      {R"({"Assets":["x"]})", "invalid type: string \"x\", expected a map"},
      {R"({"Assets":[1]})", "invalid type: integer `1`, expected a map"},
      {R"({"Assets":[{},2.5]})", "invalid type: floating point `2.5`, expected a map"},
      {R"({"Assets":[{},[]]})", "invalid type: sequence, expected a map"},
      {R"({"Assets":[{"SHA256":null}]})", "invalid type: null, expected a string"},
      {R"({"Assets":[{"Version":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"Assets":[{"Type":true}]})", "invalid type: boolean `true`, expected a string"},
      {R"({"Assets":[{"NotesHtml":{}}]})", "invalid type: map, expected a string"},
      {R"({"Assets":[{"Size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"Assets":[{"Size":-9223372036854775808}]})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"Assets":[{"Size":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Assets":[{"Size":1.0}]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"Assets":[{"Size":1e3}]})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"Assets":[{"Size":-0.0}]})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"Assets":[{"Size":"12"}]})", "invalid type: string \"12\", expected u64"},
      {R"({"Assets":[{"Size":null}]})", "invalid type: null, expected u64"},
      {R"({"Assets":[{"Size":false}]})", "invalid type: boolean `false`, expected u64"},
      {R"({"Assets":[{"Size":[1]}]})", "invalid type: sequence, expected u64"},
      // Fields are checked in declaration order, PackageId first.
      {R"({"Assets":[{"Size":-1,"PackageId":null}]})", "invalid type: null, expected a string"},
      {R"({"Assets":[{"Size":18446744073709551616}]})", nullptr},
      {"", nullptr},
      {"{", nullptr},
      {R"({"Assets":[],})", nullptr},
      {"{} x", nullptr},
      {"{\"Extra\":\"\xFF\"}", nullptr},
      {"{\"Extra\":\"\xED\xA0\x80\"}", nullptr},
      {R"({"Extra":"\ud800"})", nullptr},
      // A number out of range where it is read fails like a syntax error
      // there, before any type error; syntax anywhere wins over types.
      {R"({"Assets":[{"Size":1e99999}]})", kNumberProblem},
      {R"({"Assets":[{"Size":-1e99999}]})", kNumberProblem},
      {R"({"Assets":[{"Version":1e400}]})", kNumberProblem},
      {R"({"Assets":[{"Size":-9223372036854775809}]})", kNumberProblem},
      {R"({"Assets":[{"Size":)" + million_digits() + "}]}", kNumberProblem},
      {R"({"Assets":[{"Version":1},{"Size":1e999}]})", kNumberProblem},
      {R"({"Assets":[1e999]})", kNumberProblem},
      {R"({"Assets":1e999})", kNumberProblem},
      {"1e999", kNumberProblem},
      {R"({"Assets":[{"Version":1}],"x":[tru]})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":"\x"})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":01})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":1.})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":[1 2]})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":{"a" 1}})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":"a)" "\x01" R"("})", nullptr},
      {R"({"Assets":[{"Version":1}]} {})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":nul})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":-})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":"a"b})", nullptr},
      {R"({"Assets":[{"Version":1}],"x":["a"b]})", nullptr},
      {R"({"Assets":[{"Version":"a"b}]})", nullptr},
      {R"({"Assets":[{"Version":"a"1}]})", nullptr},
  };
  return cases;
}

TEST(ReadFeed, FailsWholeReadOnFirstProblem) {
  for (const FailCase& c : fail_cases()) {
    SCOPED_TRACE(c.json.substr(0, 200));
    const Result<QuaystepAssetFeed> feed = read_feed(c.json);
    ASSERT_FALSE(feed.has_value());
    EXPECT_EQ(feed.error().kind(), ErrorKind::Json);
    EXPECT_FALSE(feed.error().message().empty());
    if (c.message != nullptr) {
      EXPECT_EQ(feed.error().message(), c.message);
      EXPECT_EQ(feed.error().to_string(), std::string("Json error: ") + c.message);
    }
  }
}

// Members that are not read are checked for syntax only: a number beyond
// every machine range there leaves the feed valid.
// Strings are searched for escapes a word at a time when short: an escape
// at any place of a string of any length is decoded.
TEST(ReadFeed, DecodesAnEscapeAtEveryPlace) {
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string written(length, 'v');
      std::string decoded(length, 'v');
      written.replace(at, 1, "\\\\");
      decoded[at] = '\\';
      const std::string json = R"({"Assets":[{"Version":")" + written + R"("}]})";
      const Result<QuaystepAssetFeed> feed = read_feed(json);
      ASSERT_TRUE(feed.has_value()) << json;
      ASSERT_EQ(feed->Assets.size(), 1u);
      EXPECT_EQ(feed->Assets[0].Version, decoded) << json;
    }
  }
}

// Strings with and without escapes, names with them, in one text: each is
// decoded on its own, whatever came before it; a bad escape after them all
// still fails the read.
TEST(ReadFeed, EscapesAmongPlainStrings) {
  const std::string json =
      R"({"Assets":[{"Version":"1.0.0","FileName":"a\\b"},{"Version":"2.0.0","FileName":"plain"},)"
      R"({"Ver\u0073ion":"3.0.0","FileName":"c"},{"Version":"4\u002e0.0","FileName":"d"},)"
      R"({"X":"\"","Version":"5.0.0","FileName":"e"}]})";
  const Result<QuaystepAssetFeed> feed = read_feed(json);
  ASSERT_TRUE(feed.has_value()) << feed.error().to_string();
  std::vector<std::string> read;
  for (const QuaystepAsset& asset : feed->Assets) read.push_back(asset.Version + " " + asset.FileName);
  EXPECT_EQ(read, (std::vector<std::string>{"1.0.0 a\\b", "2.0.0 plain", "3.0.0 c", "4.0.0 d",
                                            "5.0.0 e"}));
  const std::string bad_last = json.substr(0, json.size() - 3) + R"(,"Y":"\q"}]})";
  EXPECT_FALSE(read_feed(bad_last).has_value());
}

TEST(ReadFeed, IgnoredMembersNeverFailTheRead) {
  const QuaystepAsset sized = [] {
    QuaystepAsset asset;
    asset.Size = 3;
    return asset;
  }();
  const ReadCase cases[] = {
      {"huge exponent at the root", R"({"X":1e99999,"Assets":[{"Size":3}]})", {sized}},
      {"negative huge exponent", R"({"Assets":[{"Extra":-1e99999,"Size":3}]})", {sized}},
      {"million digits", R"({"Assets":[{"Extra":)" + million_digits() + R"(,"Size":3}]})",
       {sized}},
      {"beyond u64", R"({"Assets":[{"Extra":18446744073709551616,"Size":3}]})", {sized}},
      {"beyond i64", R"({"Assets":[{"Extra":-9223372036854775809,"Size":3}]})", {sized}},
      {"nested", R"({"Assets":[{"Extra":[1e400,{"a":-1E+400}],"Size":3}],"x":{"y":[1e999]}})",
       {sized}},
      // Of Size and size, size is read; the other is ignored.
      {"losing name", R"({"Assets":[{"Size":1e99999,"size":3}]})", {sized}},
      // Of Assets and assets, assets is the feed's list.
      {"losing list", R"({"Assets":[{"Size":1e99999}],"assets":[{"Size":3}]})", {sized}},
      {"underflow is zero", R"({"Assets":[{"Extra":1e-99999,"Size":3}]})", {sized}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<QuaystepAssetFeed> feed = read_feed(c.json);
    ASSERT_TRUE(feed.has_value()) << feed.error().to_string();
    EXPECT_EQ(feed->Assets, c.assets);
  }
}

TEST(ReadAsset, ReadsOneObjectByTheSameRules) {
  const Result<QuaystepAsset> asset = read_asset(R"({"fileName":"a","Size":2})");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->FileName, "a");
  EXPECT_EQ(asset->Size, 2u);
  const Result<QuaystepAsset> bad = read_asset(R"({"SHA1":null})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type: null, expected a string");
}

// What a FeedDocument shows, kept as records (the last `count` shown), and
// what it needs to make each again.
struct Shown {
  std::vector<QuaystepAsset> assets;
  std::vector<std::string_view> json;
  void add(std::size_t index, const AssetView& asset) {
    if (index == 0) {
      assets.clear();
      json.clear();
    }
    assets.push_back(asset.to_asset());
    json.push_back(asset.json);
  }
};

// Read in place, a feed gives what read_feed gives: the same assets shown
// and made, or the same error.
TEST(FeedDocument, ReadsAsReadFeedDoes) {
  std::vector<std::string> texts = {
      R"({"Assets":[{"PackageId":"a","Version":"1.0.0","Type":"Full","FileName":"f",
          "SHA1":"s1","SHA256":"s2","Size":5,"NotesMarkdown":"m","NotesHtml":"h"},
          {"version":"2.0.0","TYPE":"Delta","Extra":[1e999,{"x":null}]} ,
          {"NotesHtml":"a\u0000\"\\\ud83d\ude00","FileName":"x","filename":"y"}]})",
      R"({"Assets":[{"Version":"1"}],"assets":[{"Version":"2"},{"Version":"3"}]})",
      R"({"assets":[{"Version":"2"}],"Assets":[{"Version":"1"}]})",
      R"({"Assets":[{"Version":"1"}],"assets":[]})",
      R"({"Assets":[{"Version":"1"}],"assets":null})",
      R"({"Assets":[]})",
      "{}",
  };
  for (const FailCase& c : fail_cases()) texts.push_back(c.json);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    const Result<QuaystepAssetFeed> expected = read_feed(text);
    FeedDocument document{ReceivedText(text)};
    Shown shown;
    const Result<std::size_t> count = document.read(
        [&](std::size_t index, const AssetView& asset) { shown.add(index, asset); });
    EXPECT_EQ(document.text(), text);
    if (!expected) {
      ASSERT_FALSE(count.has_value());
      EXPECT_EQ(count.error().to_string(), expected.error().to_string());
      continue;
    }
    ASSERT_TRUE(count.has_value()) << count.error().to_string();
    ASSERT_EQ(*count, expected->Assets.size());
    shown.assets.resize(*count);
    shown.json.resize(*count);
    EXPECT_EQ(shown.assets, expected->Assets);
    for (std::size_t i = 0; i < *count; ++i) {
      const Result<QuaystepAsset> made = document.make_asset(i, shown.json[i]);
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
      EXPECT_EQ(*made, expected->Assets[i]);
    }

    // A source that has only records shows them the same way.
    FeedDocument records{QuaystepAssetFeed(*expected)};
    Shown from_records;
    const Result<std::size_t> records_count = records.read(
        [&](std::size_t index, const AssetView& asset) { from_records.add(index, asset); });
    ASSERT_TRUE(records_count.has_value());
    EXPECT_EQ(from_records.assets, expected->Assets);
    if (*count > 0) {
      EXPECT_EQ(records.make_asset(*count - 1, {}), expected->Assets.back());
    }
    EXPECT_FALSE(records.make_asset(*count, {}).has_value());
  }
}

std::filesystem::path json_suite_dir() {
  if (const char* dir = std::getenv("JSON_TEST_PARSING_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  return QUAYSTEP_TESTDATA_DIR "/json-test-suite/test_parsing";
}

// A feed of `count` assets whose file names say which feed and asset they
// come from, so that a result read by one thread but meant for another shows.
std::string numbered_feed(int feed, int count) {
  std::string json = R"({"Assets":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) json += ',';
    json += R"({"FileName":"f)" + std::to_string(feed) + "-" + std::to_string(i) + R"(","Size":)" +
            std::to_string(i) + "}";
  }
  return json + "]}";
}

// Texts handed over with and without spare capacity, valid and not, read
// by several threads at once (the parser kept for reuse serves one of them
// at a time; the others must not see its results).
TEST(ReadFeedText, MatchesReadFeedFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < 50; ++round) {
        const std::string json =
            round % 5 == 4 ? numbered_feed(t, 3) + "x" : numbered_feed(t, 1 + round % 40);
        std::string exact = json;
        exact.shrink_to_fit();
        std::string roomy = json;
        roomy.reserve(json.size() + 64);
        const Result<QuaystepAssetFeed> expected = read_feed(json);
        for (std::string* text : {&exact, &roomy}) {
          const Result<QuaystepAssetFeed> got = read_feed_text(std::move(*text));
          const bool same = expected ? got && *got == *expected
                                     : !got && got.error().to_string() == expected.error().to_string();
          if (!same) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Every file of the parser conformance suite, read as a feed: a feed or a
// Json error, never anything else, the same read in place; the files that
// are not JSON always fail.
TEST(ReadFeed, ConformanceFilesGiveFeedOrJsonError) {
  const std::filesystem::path dir = json_suite_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "missing test data: " << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << entry.path();
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An exactly sized copy, so that the sanitizer sees any read past the end.
    const auto exact = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const Result<QuaystepAssetFeed> feed = read_feed(std::string_view(exact.get(), bytes.size()));
    if (name.starts_with("n_")) {
      EXPECT_FALSE(feed.has_value());
    }
    if (!feed) {
      EXPECT_EQ(feed.error().kind(), ErrorKind::Json);
    }
    FeedDocument document{ReceivedText(bytes)};
    const Result<std::size_t> count = document.read([](std::size_t, const AssetView&) {});
    EXPECT_EQ(count.has_value(), feed.has_value());
    if (feed && count) {
      EXPECT_EQ(*count, feed->Assets.size());
    }
    ++files;
  }
  ASSERT_GT(files, 0u) << "no test data in " << dir;
}

}  // namespace
}  // namespace quaystep
