#include "format/feed.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "format/feed_members.h"
#include "format/feed_parser.h"
#include "format/feed_walk.h"
#include "format/freshness.h"
#include "format/rollout.h"
#include "format/semver.h"

namespace quaystep {
namespace {

// Lower-cased JSON keys of QuaystepAsset, in declaration order, then the
// release's rollout; the texts go to kAssetTexts, Size (the only number) is
// at kSizeIndex, the rollout (kept as written) at kRolloutIndex.
constexpr std::string_view kAssetKeys[] = {"packageid", "version",       "type",
                                           "filename",  "sha1",          "sha256",
                                           "size",      "notesmarkdown", "noteshtml",
                                           "rollout"};
constexpr std::size_t kSizeIndex = 6;
constexpr std::size_t kRolloutIndex = 9;
std::string_view AssetView::*const kAssetTexts[] = {
    &AssetView::PackageId, &AssetView::Version, &AssetView::Type,
    &AssetView::FileName,  &AssetView::SHA1,    &AssetView::SHA256,
    nullptr,               &AssetView::NotesMarkdown, &AssetView::NotesHtml,
    &AssetView::Rollout};
// A member that is not of the form its reader wants, shown as a value
// that is of no form at all.
constexpr std::string_view kNotComposite = "null";
constexpr std::string_view kFeedKeys[] = {"assets", "withdrawn"};
constexpr std::size_t kWithdrawnIndex = 1;
constexpr std::string_view kRolloutKeys[] = {"percent", "start", "days"};
constexpr KeySet kRolloutKeySet(kRolloutKeys);
// Top-level members of a signed feed, in FeedSigningMembers' order.
constexpr std::string_view kSigningKeys[] = {"packageid", "channel", "expires", "serial"};

constexpr KeySet kAssetKeySet(kAssetKeys);
constexpr KeySet kFeedKeySet(kFeedKeys);
constexpr KeySet kSigningKeySet(kSigningKeys);

// The walker with the asset schema: reads asset objects into views.
class AssetWalker : public Walker {
 public:
  using Walker::Walker;

  // One asset object into `asset`, every member but json set; what breaks
  // the rules goes to `verdict`, only syntax comes back.
  error_code read_asset(od::object& object, AssetView& asset, Verdict& verdict, int depth) {
    Picks<std::size(kAssetKeys)> picks;
    if (const error_code code = pick_members(object, kAssetKeySet, picks, depth)) return code;
    // A rollout's value is judged by read_rollout, never by the feed read:
    // an older reader ignores it whatever it holds.
    if (const std::uint32_t bits = picks.out_of_range() & ~(1u << kRolloutIndex); bits != 0) {
      const auto first = static_cast<std::size_t>(std::countr_zero(bits));
      verdict.number_problem(picks[first].value.number_error);
      return SUCCESS;
    }
    filled_ |= picks.found();
    for (std::uint32_t bits = picks.found(); bits != 0; bits &= bits - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(bits));
      const Captured& value = picks[i].value;
      if (i == kSizeIndex) {
        Result<std::uint64_t> size = read_u64(value);
        if (!size) {
          verdict.type_problem(std::move(size.error()));
          return SUCCESS;
        }
        asset.Size = *size;
        continue;
      }
      if (i == kRolloutIndex) {
        const std::string_view text =
            value.kind == Captured::Kind::Map ? composite_text(value.text.data()) : "";
        asset.Rollout = text.empty() ? kNotComposite : text;
        continue;
      }
      if (value.kind != Captured::Kind::String) {
        verdict.type_problem(invalid_type(value, "a string"));
        return SUCCESS;
      }
      asset.*kAssetTexts[i] = value.text;
    }
    // The view may hold members of the asset before: a reader reuses it.
    for (std::uint32_t bits = filled_ & ~picks.found(); bits != 0; bits &= bits - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(bits));
      if (i == kSizeIndex) {
        asset.Size = 0;
      } else {
        asset.*kAssetTexts[i] = {};
      }
    }
    filled_ = picks.found();
    return SUCCESS;
  }

  // An element of an Assets array: an asset object, or a type error.
  error_code read_element(od::value& value, AssetView& asset, Verdict& verdict, int depth) {
    od::json_type type;
    if (const error_code code = value.type().get(type)) return code;
    if (type != od::json_type::object) return read_wrong_type(value, "a map", verdict, depth);
    od::object object;
    if (const error_code code = value.get_object().get(object)) return code;
    return read_asset(object, asset, verdict, depth);
  }

 private:
  // Members read_asset may have set in the view it filled last, as bits by
  // index: a reader that reuses one view has only those cleared.
  std::uint32_t filled_ = 0;
};

// Reading of one feed document: the root object, its Assets members, each
// asset shown to the visitor.
class FeedWalk {
 public:
  FeedWalk(od::document& document, std::string_view text, const AssetVisitor& visit)
      : walker_(text.data() + text.size()), document_(document), visit_(visit) {}

  Result<std::size_t> run() {
    error_code code = read_root();
    if (code == SUCCESS) code = end_of_text();
    if (std::optional<Error> error = verdict_.error(code)) return fail(std::move(*error));
    return count_;
  }

  // The Withdrawn member's value as written (kNotComposite when it is no
  // array), empty when there is none; valid after a successful run.
  std::string_view withdrawn() const { return withdrawn_; }

 private:
  error_code read_root() {
    od::json_type type;
    if (const error_code code = document_.type().get(type)) return code;
    if (type != od::json_type::object) return describe_root(document_, walker_, verdict_);
    od::object object;
    if (const error_code code = document_.get_object().get(object)) return code;
    // Each "Assets" member that leads so far is read and shown; a later
    // leader starts the list afresh. The last one shown is the feed's.
    std::string_view leader, withdrawn_leader;
    bool found = false, withdrawn_found = false;
    for (auto member : object) {
      if (const error_code code = member.error()) return code;
      od::field& field = member.value_unsafe();  // used in place: a copy costs more
      std::string_view name;
      if (const error_code code = walker_.key_of(field, name)) return code;
      const std::size_t index = match_key(name, kFeedKeySet, 0, walker_.scratch_);
      if (index == kWithdrawnIndex && !(withdrawn_found && name < withdrawn_leader)) {
        withdrawn_leader = name;
        withdrawn_found = true;
        if (const error_code code = read_withdrawn_member(field.value())) return code;
        continue;
      }
      if (index != 0 || (found && name < leader)) {
        if (const error_code code = walker_.skip(field.value(), 1)) return code;
        continue;
      }
      leader = name;
      found = true;
      verdict_ = Verdict();
      count_ = 0;
      if (const error_code code = read_assets(field.value())) return code;
    }
    return SUCCESS;
  }

  error_code read_assets(od::value& value) {
    od::json_type type;
    if (const error_code code = value.type().get(type)) return code;
    if (type != od::json_type::array) {
      return walker_.read_wrong_type(value, "a sequence", verdict_, 1);
    }
    od::array array;
    if (const error_code code = value.get_array().get(array)) return code;
    // One view for every asset: clearing a fresh one for each cost more
    // than reading it.
    AssetView asset;
    for (auto item : array) {
      if (const error_code code = item.error()) return code;
      od::value& element = item.value_unsafe();
      const char* start = element.raw_json_token().data();  // the asset's first byte
      if (const error_code code = walker_.read_element(element, asset, verdict_, 2)) {
        return code;
      }
      if (verdict_.failed()) continue;  // still checked for syntax, no longer shown
      // The asset ends where the next token (',' or ']') starts.
      const char* end = nullptr;
      if (const error_code code = document_.current_location().get(end)) return code;
      asset.json = std::string_view(start, end);
      visit_(count_++, asset);
    }
    return SUCCESS;
  }

  // Kept as written, for read_withdrawn: its reading rules are not the
  // feed's, and an older reader skips it.
  error_code read_withdrawn_member(od::value& value) {
    const char* start = value.raw_json_token().data();
    od::json_type type;
    if (const error_code code = value.type().get(type)) return code;
    if (const error_code code = walker_.skip(value, 1)) return code;
    const std::string_view text =
        type == od::json_type::array ? walker_.composite_text(start) : "";
    withdrawn_ = text.empty() ? kNotComposite : text;
    return SUCCESS;
  }

  // The parser tells the end of the text by having no position left.
  error_code end_of_text() {
    const char* location = nullptr;
    return document_.current_location().get(location) == SUCCESS ? simdjson::TRAILING_CONTENT
                                                                 : SUCCESS;
  }

  AssetWalker walker_;
  od::document& document_;
  const AssetVisitor& visit_;
  Verdict verdict_;  // of the "Assets" member that leads
  std::size_t count_ = 0;
  std::string_view withdrawn_;
};

// Reads `text`, which must be followed by simdjson::SIMDJSON_PADDING
// readable bytes (`capacity` counts them), with `parser`.
Result<std::size_t> walk_feed(FeedParser& parser, std::string_view text, std::size_t capacity,
                              const AssetVisitor& visit, std::string_view* withdrawn = nullptr) {
  od::document document;
  error_code code = parser.prepare(text.size());
  if (code == SUCCESS) {
    code = parser.get()
               .iterate(simdjson::padded_string_view(text.data(), text.size(), capacity))
               .get(document);
  }
  if (code != SUCCESS) {
    return fail(Error::json(simdjson::error_message(code)));
  }
  FeedWalk walk(document, text, visit);
  Result<std::size_t> count = walk.run();
  if (count && withdrawn != nullptr) *withdrawn = walk.withdrawn();
  return count;
}

// Reads a feed text not known to be padded: a padded copy when it is not.
Result<std::size_t> walk_any_feed(std::string_view text, std::size_t capacity,
                                  const AssetVisitor& visit) {
  FeedParser parser;
  if (capacity - text.size() >= simdjson::SIMDJSON_PADDING) {
    return walk_feed(parser, text, capacity, visit);
  }
  const simdjson::padded_string padded(text);
  if (padded.data() == nullptr) return fail(Error::json("out of memory"));
  return walk_feed(parser, std::string_view(padded.data(), padded.size()),
                   padded.size() + simdjson::SIMDJSON_PADDING, visit);
}

Result<QuaystepAssetFeed> read_all(std::string_view text, std::size_t capacity) {
  QuaystepAssetFeed feed;
  const AssetVisitor keep = [&feed](std::size_t index, const AssetView& asset) {
    if (index == 0) feed.Assets.clear();
    feed.Assets.push_back(asset.to_asset());
  };
  Result<std::size_t> count = walk_any_feed(text, capacity, keep);
  if (!count) return fail(std::move(count.error()));
  feed.Assets.resize(*count);  // a leader that is not an array shows nothing
  return feed;
}

// A signing member as captured, its text copied out of the parser.
FeedMember signing_member(const Captured& value) {
  using Kind = Captured::Kind;
  FeedMember member;
  switch (value.kind) {
    case Kind::String:
      member.kind = FeedMember::Kind::String;
      member.text = value.text;
      break;
    case Kind::Integer:
      member.kind = FeedMember::Kind::Negative;
      if (value.number_error == SUCCESS && value.integer >= 0) {
        member.kind = FeedMember::Kind::Whole;
        member.number = static_cast<std::uint64_t>(value.integer);
      }
      break;
    case Kind::Unsigned:
      member.kind = FeedMember::Kind::Huge;
      if (value.number_error == SUCCESS) {
        member.kind = FeedMember::Kind::Whole;
        member.number = value.unsigned_integer;
      }
      break;
    case Kind::Double: member.kind = FeedMember::Kind::Fractional; break;
    case Kind::Bool:
    case Kind::Null:
    case Kind::Map:
    case Kind::Sequence: member.kind = FeedMember::Kind::Other; break;
  }
  return member;
}

}  // namespace

Result<FeedSigningMembers> read_feed_signing_members(std::string_view json) {
  const simdjson::padded_string padded(json);
  if (padded.data() == nullptr) return fail(Error::json("out of memory"));
  FeedParser parser;
  od::document document;
  error_code code = parser.prepare(padded.size());
  if (code == SUCCESS) code = parser.get().iterate(padded).get(document);
  if (code != SUCCESS) return fail(Error::json(simdjson::error_message(code)));
  Walker walker(padded.data() + padded.size());
  Verdict verdict;
  Walker::Picks<std::size(kSigningKeys)> picks;
  code = read_root_object(document, walker, verdict, [&](od::object& object) {
    // Depth 0: the members' values are at depth 1, as in a feed read.
    return walker.pick_members(object, kSigningKeySet, picks, 0);
  });
  if (std::optional<Error> error = verdict.error(code)) return fail(std::move(*error));
  FeedSigningMembers members;
  std::optional<FeedMember>* const slots[] = {&members.package_id, &members.channel,
                                              &members.expires, &members.serial};
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    if (picks.has(i)) *slots[i] = signing_member(picks[i].value);
  }
  return members;
}

QuaystepAsset AssetView::to_asset() const {
  QuaystepAsset asset;
  asset.PackageId = PackageId;
  asset.Version = Version;
  asset.Type = Type;
  asset.FileName = FileName;
  asset.SHA1 = SHA1;
  asset.SHA256 = SHA256;
  asset.Size = Size;
  asset.NotesMarkdown = NotesMarkdown;
  asset.NotesHtml = NotesHtml;
  return asset;
}

Result<QuaystepAssetFeed> read_feed(std::string_view json) { return read_all(json, json.size()); }

Result<QuaystepAssetFeed> read_feed_text(std::string&& json) {
  return read_all(json, json.capacity());
}

Result<QuaystepAsset> read_asset(std::string_view json) {
  const simdjson::padded_string padded(json);
  if (padded.data() == nullptr) return fail(Error::json("out of memory"));
  FeedParser parser;
  od::document document;
  if (const error_code code = parser.get().iterate(padded).get(document)) {
    return fail(Error::json(simdjson::error_message(code)));
  }
  const char* end = padded.data() + padded.size();
  AssetWalker walker(end);
  Verdict verdict;
  AssetView view;
  const error_code code = read_root_object(document, walker, verdict, [&](od::object& object) {
    return walker.read_asset(object, view, verdict, 1);
  });
  if (std::optional<Error> error = verdict.error(code)) return fail(std::move(*error));
  return view.to_asset();
}

namespace {

// A member of a rollout object, judged.
Result<std::uint64_t> whole_in(const Captured& value, std::uint64_t low, std::uint64_t high,
                               std::string_view name) {
  const bool whole = value.number_error == SUCCESS &&
                     (value.kind == Captured::Kind::Unsigned ||
                      (value.kind == Captured::Kind::Integer && value.integer >= 0));
  const std::uint64_t number = value.kind == Captured::Kind::Unsigned
                                   ? value.unsigned_integer
                                   : static_cast<std::uint64_t>(value.integer);
  if (!whole || number < low || number > high) {
    return fail(Error::json(std::string(name) + " is not a whole number from " +
                            std::to_string(low) + " to " + std::to_string(high)));
  }
  return number;
}

Rollout malformed(std::string problem) {
  Rollout rollout;
  rollout.kind = Rollout::Kind::Malformed;
  rollout.problem = std::move(problem);
  return rollout;
}

}  // namespace

Rollout read_rollout(std::string_view json) {
  if (json.empty()) return Rollout();
  const simdjson::padded_string padded(json);
  if (padded.data() == nullptr) return malformed("out of memory");
  FeedParser parser;
  od::document document;
  error_code code = parser.prepare(padded.size());
  if (code == SUCCESS) code = parser.get().iterate(padded).get(document);
  if (code != SUCCESS) return malformed(simdjson::error_message(code));
  Walker walker(padded.data() + padded.size());
  Verdict verdict;
  Walker::Picks<std::size(kRolloutKeys)> picks;
  code = read_root_object(document, walker, verdict, [&](od::object& object) {
    return walker.pick_members(object, kRolloutKeySet, picks, 0);
  });
  if (code != SUCCESS || verdict.failed()) return malformed("not an object");
  const bool percent = picks.has(0), start = picks.has(1), days = picks.has(2);
  if (percent && !start && !days) {
    Result<std::uint64_t> value = whole_in(picks[0].value, 0, 100, kRolloutPercentMember);
    if (!value) return malformed(value.error().to_string());
    Rollout rollout;
    rollout.kind = Rollout::Kind::Percent;
    rollout.percent = *value;
    return rollout;
  }
  if (!percent && start && days) {
    const Captured& when = picks[1].value;
    const std::optional<std::int64_t> at =
        when.kind == Captured::Kind::String ? parse_utc(when.text) : std::nullopt;
    if (!at) return malformed("Start is not a time of the form YYYY-MM-DDTHH:MM:SSZ");
    Result<std::uint64_t> value = whole_in(picks[2].value, 1, kMaxRolloutDays, kRolloutDaysMember);
    if (!value) return malformed(value.error().to_string());
    Rollout rollout;
    rollout.kind = Rollout::Kind::Ramp;
    rollout.start = *at;
    rollout.days = *value;
    return rollout;
  }
  return malformed("neither Percent alone nor Start with Days");
}

Result<std::vector<std::string>> read_withdrawn(std::string_view json) {
  std::vector<std::string> versions;
  if (json.empty()) return versions;
  const auto refuse = [](std::string_view why) {
    return fail(Error::json("invalid Withdrawn member: " + std::string(why)));
  };
  const simdjson::padded_string padded(json);
  if (padded.data() == nullptr) return refuse("out of memory");
  FeedParser parser;
  od::document document;
  error_code code = parser.prepare(padded.size());
  if (code == SUCCESS) code = parser.get().iterate(padded).get(document);
  od::array array;
  if (code == SUCCESS) code = document.get_array().get(array);
  if (code != SUCCESS) return refuse("expected an array of version texts");
  for (auto item : array) {
    std::string_view text;
    if (item.error() != SUCCESS || item.value_unsafe().get_string().get(text) != SUCCESS) {
      return refuse("expected an array of version texts");
    }
    std::expected<Version, std::string> version = parse_version(text);
    if (!version) return refuse(debug_quote(text) + " is not a version");
    versions.push_back(to_string(*version));
  }
  return versions;
}

// The parser a read of the text used, held while the views point into its
// buffers.
class FeedDocument::Parser {
 public:
  FeedParser parser;
};

FeedDocument::FeedDocument(ReceivedText text) : text_(std::move(text)) {}
FeedDocument::FeedDocument(QuaystepAssetFeed records) : records_(std::move(records)) {}
FeedDocument::FeedDocument(FeedDocument&&) noexcept = default;
FeedDocument& FeedDocument::operator=(FeedDocument&&) noexcept = default;
FeedDocument::~FeedDocument() = default;

Result<std::size_t> FeedDocument::read(const AssetVisitor& visit) {
  if (records_) {
    for (std::size_t i = 0; i < records_->Assets.size(); ++i) {
      const QuaystepAsset& a = records_->Assets[i];
      visit(i, AssetView{a.PackageId, a.Version, a.Type, a.FileName, a.SHA1, a.SHA256, a.Size,
                         a.NotesMarkdown, a.NotesHtml, {}, {}});
    }
    return records_->Assets.size();
  }
  if (!text_.pad(simdjson::SIMDJSON_PADDING)) {
    return fail(Error::json("out of memory"));
  }
  parser_.reset();  // views of an earlier read go stale here
  parser_ = std::make_unique<Parser>();
  withdrawn_ = {};
  return walk_feed(parser_->parser, text_.view(), text_.capacity(), visit, &withdrawn_);
}

Result<QuaystepAsset> FeedDocument::make_asset(std::size_t index, std::string_view json) const {
  if (records_) {
    if (index >= records_->Assets.size()) return fail(Error::json("no asset at that index"));
    return records_->Assets[index];
  }
  return read_asset(json);
}

}  // namespace quaystep
