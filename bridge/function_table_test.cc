/*
 * Checks the function table against its description and its document. Entries must be numbered 1
 * to 9 in strictly alphabetical name order. kInterfaceFingerprint must be the FNV-1a hash of the
 * describe_interface() text, and the hash must match known vectors. docs/dart-interface.md must
 * quote the same text, fingerprint and byte length verbatim, so renaming, renumbering or retyping
 * a function fails here until the fingerprint, the document and the bindings change together.
 */
#include "bridge/function_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/dart_host.h"
#include "testing/files.h"

namespace quaystep {
namespace {

// Expands the entry types of the std::tuple that FunctionTable is or derives from into (number,
// name) pairs in declaration order; the pointer only carries the type for deduction and is never
// read.
template <class... Entries>
std::vector<std::pair<int, std::string>> numbered_names(std::tuple<Entries...>*) {
  return {{Entries::kNumber, std::string(Entries::kName)}...};
}

TEST(FunctionTable, NumbersFollowAlphabeticalOrderFromOne) {
  const auto entries = numbered_names(static_cast<FunctionTable*>(nullptr));
  ASSERT_EQ(entries.size(), 9u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, static_cast<int>(i) + 1);
    if (i > 0) {
      // Strictly less, so a duplicate name fails as well as one out of order.
      EXPECT_LT(entries[i - 1].second, entries[i].second);
    }
  }
}

TEST(FunctionTable, FingerprintIsDerivedFromTheDescription) {
  const std::string description(describe_interface());
  // Every argument and result type is spelled out, records with their fields.
  EXPECT_NE(description.find("1 check_and_download_updates_with_progress(progress, channel, "
                             "allow_downgrade:ProgressSink<i16>,Option<String>,Option<bool>)->"
                             "Option<UpdateInfo{TargetAsset:QuaystepAsset{PackageId:String,"),
            std::string::npos)
      << description;
  EXPECT_NE(description.find("5 init_quaystep(config:QuaystepConfig{url:String,channel:Option<"
                             "String>,allow_downgrade:bool})->();"),
            std::string::npos);
  EXPECT_NE(description.find("9 wait_exit_then_update(silent, restart, channel, allow_downgrade:"
                             "bool,bool,Option<String>,Option<bool>)->();"),
            std::string::npos);
  // The constant is a signed 32-bit value, so it is compared through the same bits as the unsigned
  // hash.
  EXPECT_EQ(static_cast<std::uint32_t>(kInterfaceFingerprint),
            function_table_detail::fnv1a_32(description));
  // One appended byte changes the hash, so the fingerprint depends on the description down to its
  // last byte.
  EXPECT_NE(function_table_detail::fnv1a_32(description + " "),
            function_table_detail::fnv1a_32(description));
}

// The document names the hash, so that its value can be checked from the
// text it gives: the published FNV-1a test vectors hold the code to that.
TEST(FunctionTable, FingerprintHashIsThePublishedFnv1a) {
  struct Vector {
    const char* text;
    std::uint32_t hash;
  };
  const Vector vectors[] = {
      {"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
  for (const Vector& v : vectors) {
    EXPECT_EQ(function_table_detail::fnv1a_32(v.text), v.hash) << '"' << v.text << '"';
  }
}

// Bindings are written from docs/dart-interface.md, so the fingerprint and
// the exact text it is computed from must be what the library has.
TEST(FunctionTable, InterfaceDocumentStatesTheFingerprint) {
  const std::expected<std::int32_t, std::string> documented = testing::documented_fingerprint();
  ASSERT_TRUE(documented) << documented.error();
  EXPECT_EQ(kInterfaceFingerprint, *documented)
      << "a changed function table needs its new fingerprint in the document and the bindings";

  const std::string document = testing::read_file(testing::dart_interface_document_path());
  const std::string description(describe_interface());
  const std::string fingerprint = std::to_string(kInterfaceFingerprint);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(kInterfaceFingerprint));
  // Each must appear verbatim: the description inside a code fence, the decimal and 0x%08X forms
  // side by side, its length in bytes, and the Dart constant line.
  for (const std::string& statement :
       {"```\n" + description + "```\n", "returns **" + fingerprint + "** (`" + hex + "`",
        "(" + std::to_string(description.size()) + " bytes,",
        "const int kInterfaceFingerprint = " + fingerprint + ";"}) {
    EXPECT_NE(document.find(statement), std::string::npos)
        << "docs/dart-interface.md lacks: " << statement;
  }
}

}  // namespace
}  // namespace quaystep
