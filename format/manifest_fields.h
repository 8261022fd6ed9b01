// format/manifest_fields.h
//
// The one list of manifest elements, in the order a manifest document
// writes them, each with the record member it sets. The reader, the release
// writer and the test package builder all walk this list, so a field added
// here is read, written and tested alike. Header only; no state.
#ifndef FORMAT_MANIFEST_FIELDS_H_
#define FORMAT_MANIFEST_FIELDS_H_

#include <string_view>

namespace quaystep {

// Calls visit(element_name, record.member) for each of the sixteen fields.
// `Record` is Manifest (its version is a Version) or any record with the
// same member names (a writer's record may hold the version as text).
template <class Record, class Visit>
void for_each_manifest_field(Record& record, Visit&& visit) {
  visit(std::string_view("id"), record.id);
  visit(std::string_view("version"), record.version);
  visit(std::string_view("title"), record.title);
  visit(std::string_view("authors"), record.authors);
  visit(std::string_view("description"), record.description);
  visit(std::string_view("machineArchitecture"), record.machineArchitecture);
  visit(std::string_view("runtimeDependencies"), record.runtimeDependencies);
  visit(std::string_view("mainExe"), record.mainExe);
  visit(std::string_view("os"), record.os);
  visit(std::string_view("osMinVersion"), record.osMinVersion);
  visit(std::string_view("channel"), record.channel);
  visit(std::string_view("shortcutLocations"), record.shortcutLocations);
  visit(std::string_view("shortcutAmuid"), record.shortcutAmuid);
  visit(std::string_view("releaseNotes"), record.releaseNotes);
  visit(std::string_view("releaseNotesHtml"), record.releaseNotesHtml);
  visit(std::string_view("splashProgressColor"), record.splashProgressColor);
}

// The other spelling that packaging tools also write for shortcutAmuid;
// read, never written.
inline constexpr std::string_view kShortcutAumidElement = "shortcutAumid";

}  // namespace quaystep

#endif  // FORMAT_MANIFEST_FIELDS_H_
