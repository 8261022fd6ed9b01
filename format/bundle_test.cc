/*
 * Checks manifest reading at two levels. The first tests feed XML text straight to
 * read_manifest_from_string and compare the result through testing::fields_of, counting the Error
 * lines logged under kTarget. The BundleZipTest fixture writes packages built by PackageBuilder
 * into a TempDir and opens them with load_bundle_from_file. Those tests cover which entry is taken
 * as the manifest, damaged or oversized entries, broken archives, retries on a missing file,
 * close-on-exec descriptors and the manifest cache. The fixture replaces retry_io's sleeper, so no
 * test waits and each one can count the retries it caused.
 */
#include "format/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/misc.h"
#include "testing/log_capture.h"
#include "testing/package_builder.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace testing {
// Readable failures for field comparisons.
void PrintTo(const ManifestFields& f, std::ostream* out) {
  *out << "{id=\"" << f.id << "\" version=\"" << f.version << "\" title=\"" << f.title
       << "\" description=\"" << f.description << "\" channel=\"" << f.channel
       << "\" shortcutAmuid=\"" << f.shortcutAmuid << "\" releaseNotes=\"" << f.releaseNotes
       << "\" ...}";
}
}  // namespace testing

namespace {

using testing::Compression;
using testing::LogCapture;
using testing::ManifestFields;
using testing::PackageBuilder;

// The tests expect both the debug line of load_bundle_from_file and the XML reader's error lines
// under this target.
constexpr const char* kTarget = "quaystep::bundle";

// Wraps metadata elements in a package document.
std::string doc(const std::string& metadata) {
  // For example, doc("<id>A</id>") gives "<?xml
  // version=\"1.0\"?>\n<package><metadata><id>A</id></metadata></package>\n".
  return "<?xml version=\"1.0\"?>\n<package><metadata>" + metadata +
         "</metadata></package>\n";
}

// The two properties a manifest must have to read at all; each case adds only the element it
// exercises.
const std::string kIdVersion = "<id>App</id><version>1.2.3</version>";

// The fields a minimal App 1.2.3 manifest reads as, with one change applied.
ManifestFields app(void (*change)(ManifestFields&) = nullptr) {
  // Title is set to the id because the reader falls back to the id when no title is given, as the
  // first read case shows.
  ManifestFields f;
  f.id = "App";
  f.version = "1.2.3";
  f.title = "App";
  // `change` is a plain function pointer, so only captureless lambdas fit. A change to the id must
  // also set the title, e.g. f.id = f.title = "B", or the fallback no longer matches.
  if (change != nullptr) change(f);
  return f;
}

std::vector<testing::LogLine> error_lines(const LogCapture& capture) {
  // Only Error lines count, so the Debug line logged when a bundle is loaded never disturbs these
  // counts.
  std::vector<testing::LogLine> out;
  for (const testing::LogLine& line : capture.lines()) {
    if (line.level == log::Level::Error) out.push_back(line);
  }
  return out;
}

struct ReadCase {
  const char* label;
  std::string xml;
  ManifestFields expected;
  int xml_errors;  // error-level lines expected
};

TEST(ReadManifestFromString, ReadsFieldsByInnermostElement) {
  // Each case pins one reading rule. The value kept is the last piece of text in the innermost
  // element with a known local name, so a nested or repeated <id> replaces an earlier one. A fault
  // in the XML ends the read, but whatever was read before it still counts.
  const ReadCase cases[] = {
      {"minimal manifest: title from id", doc(kIdVersion), app(), 0},
      {"pre-release of 0.0.0 is a version", doc("<id>App</id><version>0.0.0-beta</version>"),
       app([](ManifestFields& f) { f.version = "0.0.0-beta"; }), 0},
      {"build metadata kept", doc("<id>App</id><version>1.2.3+build.7</version>"),
       app([](ManifestFields& f) { f.version = "1.2.3+build.7"; }), 0},
      {"later id replaces earlier", doc("<id>A</id><id>B</id><version>1.2.3</version>"),
       app([](ManifestFields& f) { f.id = f.title = "B"; }), 0},
      {"nested id in a dependency list wins",
       doc(kIdVersion + "<dependencies><dependency><id>Other</id></dependency></dependencies>"),
       app([](ManifestFields& f) { f.id = f.title = "Other"; }), 0},
      {"CDATA section is the notes",
       doc(kIdVersion + "<releaseNotes><![CDATA[*bold*]]></releaseNotes>"),
       app([](ManifestFields& f) { f.releaseNotes = "*bold*"; }), 0},
      {"whitespace around CDATA ignored",
       doc(kIdVersion + "<releaseNotes>\n  <![CDATA[*bold*]]>\n </releaseNotes>"),
       app([](ManifestFields& f) { f.releaseNotes = "*bold*"; }), 0},
      {"CDATA is its own piece: last piece wins",
       doc(kIdVersion + "<releaseNotes>x<![CDATA[y]]>z</releaseNotes>"),
       app([](ManifestFields& f) { f.releaseNotes = "z"; }), 0},
      {"whitespace-only CDATA is still a piece",
       doc(kIdVersion + "<channel>beta<![CDATA[ ]]></channel>"),
       app([](ManifestFields& f) { f.channel = " "; }), 0},
      {"shortcutAumid spelling sets shortcutAmuid",
       doc(kIdVersion + "<shortcutAumid>X</shortcutAumid>"),
       app([](ManifestFields& f) { f.shortcutAmuid = "X"; }), 0},
      {"element names are case-sensitive",
       doc(kIdVersion + "<ID>Nope</ID><Title>Nope</Title><VERSION>9.9.9</VERSION>"), app(), 0},
      {"prefixed names read by local name",
       "<nu:package xmlns:nu=\"urn:x\"><nu:metadata><nu:id>App</nu:id>"
       "<nu:version>1.2.3</nu:version><q:title>T</q:title></nu:metadata></nu:package>",
       app([](ManifestFields& f) { f.title = "T"; }), 0},
      {"surrounding whitespace kept", doc(kIdVersion + "<title>  My App \n</title>"),
       app([](ManifestFields& f) { f.title = "  My App \n"; }), 0},
      {"entities decoded into one piece",
       doc(kIdVersion + "<description>a &amp; b &lt;c&gt; &#x41;&#66; &quot;&apos;</description>"),
       app([](ManifestFields& f) { f.description = "a & b <c> AB \"'"; }), 0},
      {"comment ends a piece", doc(kIdVersion + "<title>a<!-- note -->b</title>"),
       app([](ManifestFields& f) { f.title = "b"; }), 0},
      {"comment inside whitespace skipped", doc(kIdVersion + "<title>T <!-- x --> </title>"),
       app([](ManifestFields& f) { f.title = "T "; }), 0},
      {"empty title falls back to id", doc(kIdVersion + "<title></title><authors/>"), app(), 0},
      {"attributes ignored, text outside fields dropped",
       doc("stray<id kind=\"x\">App</id>more<version a=\"9.9.9\">1.2.3</version>"), app(), 0},
      {"byte order mark before the declaration", "\xEF\xBB\xBF" + doc(kIdVersion), app(), 0},
      {"declared encoding does not override UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><package><id>Äpp</id>"
       "<version>1.2.3</version></package>",
       app([](ManifestFields& f) { f.id = f.title = "Äpp"; }), 0},
      {"document cut after version: read so far counts",
       "<package><metadata><id>App</id><version>1.2.3</version>", app(), 1},
      {"mismatched end tag: read so far counts",
       "<package><metadata>" + kIdVersion + "</wrong><title>Late</title>", app(), 1},
      {"open piece at the break is dropped",
       "<package><metadata>" + kIdVersion + "<title>Unfinished", app(), 1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture per case keeps one case's error lines out of the next case's count.
    LogCapture capture;
    Result<Manifest> manifest = read_manifest_from_string(c.xml);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    EXPECT_EQ(testing::fields_of(*manifest), c.expected);
    const std::vector<testing::LogLine> errors = error_lines(capture);
    // The count is asserted before the lines are inspected, so a missing or extra line stops the
    // case at once.
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(c.xml_errors));
    for (const testing::LogLine& line : errors) {
      EXPECT_EQ(line.target, kTarget);
      EXPECT_TRUE(line.message.starts_with("Error: ")) << line.message;
    }
  }
}

struct FailCase {
  const char* label;
  std::string xml;
  ErrorKind kind;
  std::string text;  // the user-facing rendering; empty: not checked
  int xml_errors;
};

TEST(ReadManifestFromString, RejectsMissingFieldsAndBadVersions) {
  const std::string no_id =
      "This update package is invalid: Missing required manifest property: id.";
  const std::string no_version =
      "This update package is invalid: Missing required manifest property: version.";
  // Ten levels of tenfold entity references. It is expected to fail as "no id" with a single
  // logged error, so the reader must stop at the first declaration instead of expanding anything.
  const std::string billion_laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>"
      "<package><id>&lol9;</id><version>1.0.0</version></package>";
  // Every case fails. Missing-field cases give the InvalidPackage text, with id checked before
  // version. Malformed versions give Semver and stop at once, before later XML faults are logged.
  // Text that is not XML, or that uses undefined, declared or external entities, yields no id plus
  // one logged error.
  const FailCase cases[] = {
      {"version 0.0.0 counts as missing", doc("<id>App</id><version>0.0.0</version>"),
       ErrorKind::InvalidPackage, no_version, 0},
      {"no version element", doc("<id>App</id>"), ErrorKind::InvalidPackage, no_version, 0},
      {"no id element", doc("<version>1.2.3</version>"), ErrorKind::InvalidPackage, no_id, 0},
      {"empty id element", doc("<id></id><version>1.2.3</version>"), ErrorKind::InvalidPackage,
       no_id, 0},
      {"id checked before version", doc("<title>T</title>"), ErrorKind::InvalidPackage, no_id, 0},
      {"whitespace around version", doc("<id>App</id><version> 1.2.3 </version>"),
       ErrorKind::Semver, "", 0},
      {"leading v", doc("<id>App</id><version>v1.2.3</version>"), ErrorKind::Semver, "", 0},
      {"bad version stops at once, before later XML faults",
       "<package><id>App</id><version>1.0</version><broken", ErrorKind::Semver, "", 0},
      {"bad version in CDATA", doc("<id>App</id><version><![CDATA[1.2]]></version>"),
       ErrorKind::Semver, "", 0},
      {"empty text", "", ErrorKind::InvalidPackage, no_id, 1},
      {"not XML", "id=App version=1.2.3", ErrorKind::InvalidPackage, no_id, 1},
      {"undefined entity ends the read", doc("<version>1.2.3</version><id>A&bogus;</id>"),
       ErrorKind::InvalidPackage, no_id, 1},
      {"declared entity is never expanded",
       "<!DOCTYPE package [<!ENTITY n \"App\">]><package><id>&n;</id>"
       "<version>1.2.3</version></package>",
       ErrorKind::InvalidPackage, no_id, 1},
      {"external entity is never loaded",
       "<!DOCTYPE package [<!ENTITY ext SYSTEM \"/etc/hostname\">]><package><id>&ext;</id>"
       "<version>1.2.3</version></package>",
       ErrorKind::InvalidPackage, no_id, 1},
      {"entity of an unread external DTD is undefined",
       "<!DOCTYPE package SYSTEM \"/etc/hostname\"><package><version>1.2.3</version>"
       "<id>&ext;</id></package>",
       ErrorKind::InvalidPackage, no_id, 1},
      {"entity expansion bomb stops at the first declaration", billion_laughs,
       ErrorKind::InvalidPackage, no_id, 1},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture capture;
    Result<Manifest> manifest = read_manifest_from_string(c.xml);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().kind(), c.kind) << manifest.error().to_string();
    // Semver messages are not pinned; only their kind is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(manifest.error().to_string(), c.text);
    }
    const std::vector<testing::LogLine> errors = error_lines(capture);
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(c.xml_errors));
    for (const testing::LogLine& line : errors) {
      EXPECT_EQ(line.target, kTarget);
      EXPECT_TRUE(line.message.starts_with("Error: ")) << line.message;
    }
  }
}

TEST(ReadManifestFromString, LogsTheReadersFaultWithItsPosition) {
  LogCapture capture;
  ASSERT_TRUE(read_manifest_from_string("<package>\n<id>App</id><version>1.0.0</version>"));
  EXPECT_EQ(capture.lines(),
            (std::vector<testing::LogLine>{
                {log::Level::Error, kTarget, "Error: no element found at line 2, column 37"}}));

  capture.clear();
  // messages(kTarget) filters by target only, so this list must hold exactly that one line at any
  // level.
  ASSERT_FALSE(read_manifest_from_string("<!DOCTYPE p [<!ENTITY a \"b\">]><p/>"));
  EXPECT_EQ(capture.messages(kTarget),
            std::vector<std::string>{
                "Error: entity declarations are not supported at line 1, column 25"});
}

TEST(ReadManifestFromString, AllSixteenFieldsRoundTrip) {
  // The values carry markup characters, quotes, tabs, newlines and a "]]>" so that manifest_xml's
  // escaping must survive both styles. Every field must come back byte for byte.
  ManifestFields fields;
  fields.id = "Lumivale.App";
  fields.version = "2.10.0-rc.1+linux";
  fields.title = "Lumivale <beta> & \"friends\"";
  fields.authors = "A. Author, B. Author";
  fields.description = "Line one\nLine two\twith tab";
  fields.machineArchitecture = "x64";
  fields.runtimeDependencies = "webview2";
  fields.mainExe = "lumivale";
  fields.os = "linux";
  fields.osMinVersion = "5.10";
  fields.channel = "stable";
  fields.shortcutLocations = "Desktop,StartMenu";
  fields.shortcutAmuid = "app.lumivale";
  fields.releaseNotes = "# Notes\n\n* **bold** ]]> and <tags>";
  fields.releaseNotesHtml = "<h1>Notes</h1><p>&amp;</p>";
  fields.splashProgressColor = "#ff8800";
  for (const bool cdata : {false, true}) {
    // An empty prefix gives plain element names; "nu" gives prefixed ones that the reader must
    // match by local name.
    for (const std::string prefix : {"", "nu"}) {
      SCOPED_TRACE(std::string(cdata ? "cdata" : "text") + " prefix=" + prefix);
      testing::ManifestXmlStyle style;
      style.cdata = cdata;
      style.prefix = prefix;
      Result<Manifest> manifest = read_manifest_from_string(testing::manifest_xml(fields, style));
      ASSERT_TRUE(manifest) << manifest.error().to_string();
      EXPECT_EQ(testing::fields_of(*manifest), fields);
    }
  }
}

// Expat takes the text in bounded chunks; an entity reference, a multi-byte
// character or a CDATA section cut by a chunk border must still arrive whole.
TEST(ReadManifestFromString, PiecesSpanningInternalChunksArriveWhole) {
  // Nine bytes a unit, so the chunk borders fall at different places in it.
  std::string notes, expected;
  // Each unit is 9 bytes of source (1+5+2+1) and 5 bytes decoded. The loop stops at the first size
  // at or above 3 MiB (3145728 bytes): 349526 units, so 3145734 bytes of notes and 1747630 bytes
  // expected.
  while (notes.size() < (std::size_t{3} << 20)) {
    notes += "a&amp;\xC3\xA9" "b";
    expected += "a&\xC3\xA9" "b";
  }
  // 2 MiB (2097152 bytes) in a single CDATA section, long enough to cross several chunk borders.
  const std::string cdata(std::size_t{1} << 21, 'x');
  const std::string xml = doc(kIdVersion + "<releaseNotes>" + notes + "</releaseNotes>" +
                              "<description><![CDATA[" + cdata + "]]></description>");
  Result<Manifest> manifest = read_manifest_from_string(xml);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->releaseNotes, expected);
  EXPECT_EQ(manifest->description, cdata);
}

// A private directory under the system's temporary directory, removed with
// everything in it when the test ends.
using testing::TempDir;

// retry_io pauses are skipped; attempts are counted through the pauses.
class BundleZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would mean the temporary directory was not made, and every write below would
    // go astray.
    ASSERT_FALSE(dir_.path().empty());
    // pauses_ is static and so shared by all tests; it is reset here so each test counts only its
    // own retries.
    pauses_ = 0;
    // The lambda captures nothing, so it reaches the counter only through the static member.
    set_retry_sleeper([](std::chrono::milliseconds) { ++pauses_; });
  }
  // Clears the hook installed in SetUp so that later tests do not carry this counter.
  void TearDown() override { set_retry_sleeper(nullptr); }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_.path() / name;
    // EXPECT rather than ASSERT, so a failed write lets the test go on, and the load that follows
    // fails visibly.
    EXPECT_TRUE(testing::write_file(path, bytes));
    return path;
  }

  // Loads the package and reads its manifest, failing at either step.
  Result<Manifest> manifest_of(const std::string& bytes) {
    // Every call overwrites the same "package.nupkg" in the fixture's directory.
    Result<BundleZip> bundle = load_bundle_from_file(write("package.nupkg", bytes));
    if (!bundle) return fail(bundle.error());
    return bundle->read_manifest();
  }

  // Inline static so that it needs no definition outside the class and the captureless sleeper can
  // reach it.
  static inline int pauses_ = 0;
  TempDir dir_;
};

ManifestFields app_fields(const std::string& id = "App") {
  // Title stays empty here, so the reader's fallback makes it equal to the id, which matches app()
  // for "App".
  ManifestFields f;
  f.id = id;
  f.version = "1.2.3";
  return f;
}

// Payload that deflate cannot shrink to nothing, so that damage lands in
// real compressed data.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed makes every payload of a given size identical from run to run, so the builds and
  // corruptions below are repeatable.
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Seven letters keep the bytes printable while leaving enough variety that deflate still emits
    // real compressed blocks.
    c = static_cast<char>('a' + x % 7);
  }
  return bytes;
}

TEST_F(BundleZipTest, ReadsTheManifestOfAFullPackage) {
  // Only the manifest's compression varies; the payload entries keep one of each kind in both
  // runs.
  for (const Compression compression : {Compression::Stored, Compression::Deflate}) {
    SCOPED_TRACE(compression == Compression::Stored ? "stored" : "deflate");
    const std::string archive =
        PackageBuilder()
            .add_entry("lib/app/lumivale", payload(100000), Compression::Deflate)
            .add_entry("lib/app/data.bin", payload(5000), Compression::Stored)
            .add_entry("lib/app/App.nuspec", testing::manifest_xml(app_fields()), compression)
            .build();
    const std::filesystem::path path = write("App-1.2.3-full.nupkg", archive);
    Result<BundleZip> bundle = load_bundle_from_file(path);
    ASSERT_TRUE(bundle) << bundle.error().to_string();
    EXPECT_EQ(bundle->path(), path);
    Result<Manifest> manifest = bundle->read_manifest();
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    EXPECT_EQ(testing::fields_of(*manifest), app());
  }
  // The file exists, so retry_io succeeds on the first attempt and never pauses.
  EXPECT_EQ(pauses_, 0);
}

struct ArchiveCase {
  const char* label;
  PackageBuilder package;
  std::optional<std::string> id;  // the manifest's id when it reads
  // Ignored when `id` is set; ErrorKind::Other then only fills the slot.
  ErrorKind kind;     // when it does not
  std::string text;  // the error's user-facing text; empty: not checked
};

TEST_F(BundleZipTest, FindsTheFirstEntryEndingInNuspec) {
  const std::string no_manifest =
      "This update package is invalid: No .nuspec manifest found.";
  const std::string upper_case =
      testing::manifest_xml(app_fields("Upper"));
  // Selection follows is_manifest_name and the walk in read_manifest_from_archive. The suffix must
  // end the name and matches case-sensitively, so "x.nuspec/" is no manifest, while a bare
  // ".nuspec" of seven bytes is one. The first match in directory order wins, whatever its folder.
  // An encrypted entry cannot be opened without its password and is skipped. Bytes that are not
  // UTF-8 are refused by read_entry_text as an Io error before any XML is parsed.
  ArchiveCase cases[] = {
      {"no entries at all", PackageBuilder(), std::nullopt, ErrorKind::InvalidPackage,
       no_manifest},
      {"payload only", PackageBuilder().add_entry("app", "x"), std::nullopt,
       ErrorKind::InvalidPackage, no_manifest},
      {"upper-case suffix does not count",
       PackageBuilder().add_entry("App.NUSPEC", upper_case), std::nullopt,
       ErrorKind::InvalidPackage, no_manifest},
      {"suffix must end the name",
       PackageBuilder().add_entry("App.nuspec.bak", upper_case).add_entry("nuspec", upper_case),
       std::nullopt, ErrorKind::InvalidPackage, no_manifest},
      {"a folder named like a manifest is no manifest",
       PackageBuilder().add_entry("x.nuspec/", "").add_entry("x.nuspec/App.txt", upper_case),
       std::nullopt, ErrorKind::InvalidPackage, ""},
      {"bare suffix is seven bytes and counts",
       PackageBuilder().add_entry(".nuspec", testing::manifest_xml(app_fields("Bare"))), "Bare",
       ErrorKind::Other, ""},
      {"first of two in directory order",
       PackageBuilder()
           .add_entry("z/First.nuspec", testing::manifest_xml(app_fields("First")))
           .add_entry("a/Second.nuspec", testing::manifest_xml(app_fields("Second"))),
       "First", ErrorKind::Other, ""},
      {"upper-case one passed over for the real one",
       PackageBuilder()
           .add_entry("Upper.NUSPEC", upper_case)
           .add_entry("deep/down/Real.nuspec", testing::manifest_xml(app_fields("Real"))),
       "Real", ErrorKind::Other, ""},
      {"encrypted manifest passed over",
       PackageBuilder()
           .add_entry({"Locked.nuspec", testing::manifest_xml(app_fields("Locked")),
                       Compression::Deflate, "secret"})
           .add_entry("Open.nuspec", testing::manifest_xml(app_fields("Open"))),
       "Open", ErrorKind::Other, ""},
      {"only manifest encrypted",
       PackageBuilder().add_entry({"Locked.nuspec", testing::manifest_xml(app_fields("Locked")),
                                   Compression::Stored, "secret"}),
       std::nullopt, ErrorKind::InvalidPackage, no_manifest},
      {"manifest without id",
       PackageBuilder().add_entry("App.nuspec", doc("<version>1.0.0</version>")), std::nullopt,
       ErrorKind::InvalidPackage,
       "This update package is invalid: Missing required manifest property: id."},
      {"manifest with bad version",
       PackageBuilder().add_entry("App.nuspec", doc("<id>App</id><version>1</version>")),
       std::nullopt, ErrorKind::Semver, ""},
      {"manifest not UTF-8",
       PackageBuilder().add_entry("App.nuspec", doc("<id>\xff</id><version>1.0.0</version>")),
       std::nullopt, ErrorKind::Io, "IO error: manifest entry is not valid UTF-8"},
  };
  for (ArchiveCase& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Manifest> manifest = manifest_of(c.package.build());
    // With an id the case must read, and the error fields are not consulted.
    if (c.id) {
      ASSERT_TRUE(manifest) << manifest.error().to_string();
      EXPECT_EQ(manifest->id, *c.id);
      continue;
    }
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().kind(), c.kind) << manifest.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(manifest.error().to_string(), c.text);
    }
  }
}

// Damage in any other entry goes unnoticed because nothing but the manifest
// is ever decompressed; the same damage in the manifest itself is caught.
// The manifest shapes the packaging tools write: a namespace prefix, CDATA
// notes, a dependency list with ids of its own; and one cut short.
TEST_F(BundleZipTest, ReadsManifestShapesInsideArchives) {
  ManifestFields fields = app_fields();
  fields.releaseNotes = "*bold*";
  testing::ManifestXmlStyle style;
  style.prefix = "nu";
  style.cdata = true;
  style.extra_metadata = testing::dependencies_xml({"Dep.One", "Dep.Two"});
  Result<Manifest> manifest =
      manifest_of(PackageBuilder().add_manifest(fields, "App.nuspec", style).build());
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // The reader keeps the last <id> anywhere, so the dependency list's last id replaces the
  // package's own. With no title given, that id also becomes the title.
  EXPECT_EQ(manifest->id, "Dep.Two");
  EXPECT_EQ(manifest->title, "Dep.Two");
  EXPECT_EQ(manifest->releaseNotes, "*bold*");

  LogCapture capture;
  // The manifest is cut just after its version, so parsing stops at the end of the text with one
  // logged error, while id and version already read still count.
  const std::string cut = testing::truncate_after(testing::manifest_xml(fields), "</version>");
  manifest = manifest_of(PackageBuilder().add_entry("App.nuspec", cut).build());
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(to_string(manifest->version), "1.2.3");
  EXPECT_EQ(error_lines(capture).size(), 1u);
}

TEST_F(BundleZipTest, DecompressesOnlyTheManifestEntry) {
  for (const Compression compression : {Compression::Stored, Compression::Deflate}) {
    SCOPED_TRACE(compression == Compression::Stored ? "stored" : "deflate");
    // The trailing comment makes the manifest large enough that damage lands in compressed data
    // rather than in a few bytes deflate reduced to nothing.
    const std::string manifest_text =
        testing::manifest_xml(app_fields()) + "<!--" + payload(4000) + "-->";
    PackageBuilder builder;
    builder.add_entry("before.bin", payload(50000), compression)
        .add_entry("App.nuspec", manifest_text, compression)
        .add_entry("after.bin", payload(50000), compression);
    std::string damaged_payload = builder.build();
    ASSERT_TRUE(testing::corrupt_entry_data(damaged_payload, "before.bin"));
    ASSERT_TRUE(testing::corrupt_entry_data(damaged_payload, "after.bin"));
    // Only .nuspec candidates are opened by read_manifest_from_archive, and loading reads just the
    // central directory, so the damaged neighbours are never decompressed.
    Result<Manifest> manifest = manifest_of(damaged_payload);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    EXPECT_EQ(manifest->id, "App");

    std::string damaged_manifest = builder.build();
    ASSERT_TRUE(testing::corrupt_entry_data(damaged_manifest, "App.nuspec"));
    // The damage fails the read in zip_fread; entry_read_error turns the reader's reason into an
    // InvalidData I/O error, hence kind Io.
    manifest = manifest_of(damaged_manifest);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().kind(), ErrorKind::Io) << manifest.error().to_string();
  }
}

TEST_F(BundleZipTest, OversizedManifestIsRefusedWhileReading) {
  const std::string huge =
      doc(kIdVersion) + "<!--" + std::string(std::size_t{17} << 20, ' ') + "-->";
  Result<Manifest> manifest =
      manifest_of(PackageBuilder().add_entry("App.nuspec", huge).build());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().to_string(),
            "IO error: manifest entry is larger than 16777216 bytes");
}

TEST_F(BundleZipTest, DamagedArchivesFailToLoadWithZipErrors) {
  const std::string good = testing::full_package(app_fields(), {{"app", payload(3000)}});
  const std::string garbage = payload(4096);
  struct Case {
    const char* label;
    std::string bytes;
  };
  // An empty file is caught by the fstat check in load_bundle_from_file, which libzip alone would
  // accept as an empty archive. Garbage has no end record to find.
  std::vector<Case> cases = {{"empty file", ""}, {"garbage", garbage}};
  // Every proper prefix loses the end record, which holds the directory's
  // place; none may load or crash the reader.
  for (std::size_t length = 1; length < good.size(); length += (length < 64 ? 1 : 97)) {
    cases.push_back({"truncated", good.substr(0, length)});
  }
  // The stride may skip the length one short of the whole archive, so that case is added outright.
  cases.push_back({"last byte missing", good.substr(0, good.size() - 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.bytes.size()));
    Result<BundleZip> bundle = load_bundle_from_file(write("bad.nupkg", c.bytes));
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().kind(), ErrorKind::Zip);
    EXPECT_TRUE(bundle.error().to_string().starts_with("Zip error: "))
        << bundle.error().to_string();
  }
  // Pins libzip's wording for ZIP_ER_NOZIP, the code the empty-file check reports.
  EXPECT_EQ(load_bundle_from_file(write("bad.nupkg", "")).error().to_string(),
            "Zip error: Not a zip archive");
}

TEST_F(BundleZipTest, MissingFileIsAnIoErrorAfterFourAttempts) {
  LogCapture capture;
  // The quotes in the name exercise the escaping done by debug_quote_path in the log line.
  const std::filesystem::path path = dir_.path() / "no \"such\".nupkg";
  Result<BundleZip> bundle = load_bundle_from_file(path);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().kind(), ErrorKind::Io);
  EXPECT_EQ(bundle.error().to_string(), "IO error: No such file or directory (os error 2)");
  // Four attempts with a pause between each pair make three pauses.
  EXPECT_EQ(pauses_, 3);
  const std::vector<std::string> lines = capture.messages(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  // debug_quote_path wraps the path in double quotes and escapes each inner quote with a
  // backslash; the single quotes come from the message itself.
  EXPECT_EQ(lines[0], "Loading bundle from file '\"" + dir_.path().string() +
                          "/no \\\"such\\\".nupkg\"'...");
  EXPECT_EQ(capture.lines()[0].level, log::Level::Debug);
  // The test expects one line under "quaystep::misc" for each of the three retries.
  EXPECT_EQ(capture.messages("quaystep::misc").size(), 3u);
}

// Paths of this process's open descriptors that refer to `path`, with
// whether each is closed on exec.
std::vector<bool> open_descriptors_of(const std::filesystem::path& path) {
  std::vector<bool> close_on_exec;
  // Errors are ignored; on failure the iterator is simply empty and the result shows no
  // descriptors.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    std::error_code error;
    // An unreadable link gives an empty path that matches nothing. The iterator's own descriptor
    // points into /proc, not at the package, so it is skipped too.
    if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // Each matching descriptor records whether FD_CLOEXEC is set on it.
    close_on_exec.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return close_on_exec;
}

TEST_F(BundleZipTest, KeepsOneCloseOnExecDescriptorUntilDestroyed) {
  const std::filesystem::path path = write("App.nupkg", testing::full_package(app_fields()));
  {
    Result<BundleZip> bundle = load_bundle_from_file(path);
    ASSERT_TRUE(bundle);
    // One descriptor with close-on-exec: the one load_bundle_from_file opened with O_CLOEXEC and
    // handed to fdopen, never duplicated.
    EXPECT_EQ(open_descriptors_of(path), std::vector<bool>{true});
    // Moving shares the same archive handle, so no second descriptor appears.
    BundleZip moved = std::move(*bundle);
    ASSERT_TRUE(moved.read_manifest());
    EXPECT_EQ(open_descriptors_of(path), std::vector<bool>{true});
  }
  // Once the moved bundle is destroyed, zip_discard frees the source, which closes the stream and
  // with it the descriptor.
  EXPECT_TRUE(open_descriptors_of(path).empty());
}

// The second read must come from the cache: by then the file is empty, and
// a bundle that has not read its manifest yet shows that reading it again
// would fail.
TEST_F(BundleZipTest, SecondReadUsesTheCacheNotTheArchive) {
  // The payload keeps the manifest far from the directory at the end, out
  // of reach of whatever the stream has buffered from there.
  const std::filesystem::path path = write(
      "App.nupkg", testing::full_package(app_fields(), {{"app", payload(200000),
                                                         Compression::Stored}}));
  Result<BundleZip> cached = load_bundle_from_file(path);
  // Two bundles on the same file, each with its own open descriptor, so both will see the
  // truncation below.
  Result<BundleZip> uncached = load_bundle_from_file(path);
  ASSERT_TRUE(cached && uncached);
  // This read fills manifest_; the uncached bundle leaves its own empty.
  Result<Manifest> first = cached->read_manifest();
  ASSERT_TRUE(first);

  ASSERT_TRUE(testing::write_file(path, ""));  // same file, now empty
  // manifest_ is already set, so read_manifest returns the copy without calling
  // read_manifest_from_archive.
  Result<Manifest> second = cached->read_manifest();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first);
  // The uncached bundle still has to read the archive, which is now empty, so it fails. That shows
  // the cached bundle's success came from its cache.
  EXPECT_FALSE(uncached->read_manifest());
}

}  // namespace
}  // namespace quaystep
