#include "format/manifest_reader.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "format/manifest_fields.h"

namespace quaystep {
namespace {

// Manifests are read while packages are opened: their faults are logged
// under the package reader's name.
constexpr const char* kTarget = "quaystep::bundle";

// Expat takes lengths as int; feeding in bounded chunks also keeps a huge
// document from overflowing that.
constexpr std::size_t kXmlChunk = std::size_t{1} << 20;

bool is_xml_whitespace(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The name without a namespace prefix. The namespace URI plays no part, so
// the parser runs without namespace processing and an undeclared prefix is
// not an error.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Turns the event stream of one document into a Manifest. Character data
// that expat hands over in several calls (split at entity references, line
// ends and buffer ends) is gathered into one piece, which is delivered when
// the next markup event shows that it has ended. A piece still open when the
// document breaks off is dropped: it was not read to its end.
class ManifestReader {
 public:
  Result<Manifest> read(std::string_view text);

 private:
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes);
  static void XMLCALL on_end(void* self, const XML_Char* name);
  static void XMLCALL on_text(void* self, const XML_Char* text, int length);
  static void XMLCALL on_cdata_start(void* self);
  static void XMLCALL on_cdata_end(void* self);
  static void XMLCALL on_comment(void* self, const XML_Char* data);
  static void XMLCALL on_instruction(void* self, const XML_Char* target, const XML_Char* data);
  static void XMLCALL on_entity_decl(void* self, const XML_Char* name, int parameter_entity,
                                     const XML_Char* value, int value_length,
                                     const XML_Char* base, const XML_Char* system_id,
                                     const XML_Char* public_id, const XML_Char* notation);
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name,
                                        int parameter_entity);

  void end_text();
  void deliver(std::string_view piece);
  void stop_with_fault(std::string message);
  std::string position() const;

  XML_Parser parser_ = nullptr;
  Manifest manifest_;
  std::vector<std::string> open_;  // local names of the open elements
  std::string text_;               // character data gathered so far
  std::string cdata_;              // content of the open CDATA section
  bool in_cdata_ = false;
  bool stopped_ = false;                 // expat may call back once more after a stop
  std::optional<Error> failure_;         // a returned error (Semver)
  std::optional<std::string> fault_;     // an XML fault found by a handler
};

ManifestReader* reader_of(void* self) { return static_cast<ManifestReader*>(self); }

void ManifestReader::on_start(void* self, const XML_Char* name, const XML_Char**) {
  ManifestReader* r = reader_of(self);
  if (r->stopped_) return;
  r->end_text();
  r->open_.emplace_back(local_name(name));
}

void ManifestReader::on_end(void* self, const XML_Char*) {
  ManifestReader* r = reader_of(self);
  if (r->stopped_) return;
  r->end_text();
  if (!r->open_.empty()) r->open_.pop_back();
}

void ManifestReader::on_text(void* self, const XML_Char* text, int length) {
  ManifestReader* r = reader_of(self);
  if (r->stopped_) return;
  (r->in_cdata_ ? r->cdata_ : r->text_).append(text, static_cast<std::size_t>(length));
}

void ManifestReader::on_cdata_start(void* self) {
  ManifestReader* r = reader_of(self);
  if (r->stopped_) return;
  r->end_text();
  r->in_cdata_ = true;
  r->cdata_.clear();
}

// A CDATA section is a piece of its own, even when empty or only whitespace.
void ManifestReader::on_cdata_end(void* self) {
  ManifestReader* r = reader_of(self);
  if (r->stopped_) return;
  r->in_cdata_ = false;
  r->deliver(r->cdata_);
}

// Comments and processing instructions are skipped, but they do end a piece
// of text: "a<!--x-->b" is two pieces.
void ManifestReader::on_comment(void* self, const XML_Char*) {
  ManifestReader* r = reader_of(self);
  if (!r->stopped_) r->end_text();
}

void ManifestReader::on_instruction(void* self, const XML_Char*, const XML_Char*) {
  ManifestReader* r = reader_of(self);
  if (!r->stopped_) r->end_text();
}

// Declared entities are never expanded (that is how entity-expansion bombs
// and external entities get in); such a document is read like one that uses
// an undefined entity: the reading stops there.
void ManifestReader::on_entity_decl(void* self, const XML_Char*, int, const XML_Char*, int,
                                    const XML_Char*, const XML_Char*, const XML_Char*,
                                    const XML_Char*) {
  reader_of(self)->stop_with_fault("entity declarations are not supported");
}

// Called for a reference to an entity whose declaration was not read (a DTD
// with an external part); it is as undefined as any other.
void ManifestReader::on_skipped_entity(void* self, const XML_Char* name, int) {
  reader_of(self)->stop_with_fault(std::string("undefined entity '") + name + "'");
}

void ManifestReader::stop_with_fault(std::string message) {
  if (stopped_) return;
  fault_ = std::move(message) + position();
  stopped_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

std::string ManifestReader::position() const {
  return " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser_) + 1);
}

void ManifestReader::end_text() {
  if (!is_xml_whitespace(text_)) deliver(text_);
  text_.clear();
}

// The innermost open element alone decides where a piece goes.
void ManifestReader::deliver(std::string_view piece) {
  if (open_.empty()) return;
  const std::string& element = open_.back();
  if (element == "version") {
    std::expected<Version, std::string> version = parse_version(piece);
    if (!version) {
      failure_ = Error::semver(std::move(version.error()));
      stopped_ = true;
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    manifest_.version = std::move(*version);
    return;
  }
  if (element == kShortcutAumidElement) {
    manifest_.shortcutAmuid = std::string(piece);
    return;
  }
  for_each_manifest_field(manifest_, [&](std::string_view name, auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      if (name == element) field = std::string(piece);
    }
  });
}

Result<Manifest> ManifestReader::read(std::string_view text) {
  // The text is already UTF-8; a declared encoding cannot override that.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) {
    QLOG_ERROR(kTarget, "Error: out of memory");
  } else {
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &on_start, &on_end);
    XML_SetCharacterDataHandler(parser_, &on_text);
    XML_SetCdataSectionHandler(parser_, &on_cdata_start, &on_cdata_end);
    XML_SetCommentHandler(parser_, &on_comment);
    XML_SetProcessingInstructionHandler(parser_, &on_instruction);
    XML_SetEntityDeclHandler(parser_, &on_entity_decl);
    XML_SetSkippedEntityHandler(parser_, &on_skipped_entity);
    // No external entity handler: nothing outside the text is ever loaded.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    std::size_t offset = 0;
    do {
      const std::size_t length = std::min(kXmlChunk, text.size() - offset);
      const bool last = offset + length == text.size();
      if (XML_Parse(parser_, text.data() + offset, static_cast<int>(length), last) ==
          XML_STATUS_ERROR) {
        if (failure_) return fail(std::move(*failure_));
        if (!fault_) {
          fault_ = std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + position();
        }
        QLOG_ERROR(kTarget, "Error: " + *fault_);
        break;
      }
      offset += length;
    } while (offset < text.size());
  }

  if (failure_) return fail(std::move(*failure_));
  if (manifest_.id.empty()) {
    return fail(Error::invalid_package("Missing required manifest property: id"));
  }
  if (manifest_.version == Version{}) {
    return fail(Error::invalid_package("Missing required manifest property: version"));
  }
  if (manifest_.title.empty()) manifest_.title = manifest_.id;
  return std::move(manifest_);
}

}  // namespace

Result<Manifest> read_manifest_from_string(std::string_view text) {
  ManifestReader reader;
  return reader.read(text);
}

}  // namespace quaystep
