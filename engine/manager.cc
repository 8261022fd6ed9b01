// Building a manager, the channel and version it reports, the feed it
// fetches, and the asset of a local package. The check, download and apply
// steps live in manager_check.cc, manager_download.cc and manager_apply.cc.
#include "engine/manager.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "format/semver.h"
#include "format/signature.h"
#include "base/text.h"

namespace quaystep {

namespace {
constexpr const char* kTarget = "quaystep::manager";
}  // namespace

Result<UpdateManager> UpdateManager::new_boxed(
    std::unique_ptr<UpdateSource> source, std::optional<ManagerOptions> options,
    std::optional<QuaystepLocatorConfig> locator_config) {
  Result<QuaystepLocator> locator = [&] {
    if (locator_config) {
      QLOG_WARN(kTarget, "Using explicit locator configuration, ignoring auto-locate.");
      return QuaystepLocator::create(*locator_config);
    }
    return auto_locate_app_manifest();
  }();
  if (!locator) return fail(std::move(locator.error()));
  auto inner = std::make_shared<const Inner>(Inner{
      std::move(*locator), options.value_or(ManagerOptions{}), std::move(source)});
  return UpdateManager(std::move(inner));
}

std::string UpdateManager::get_practical_channel() const {
  const std::optional<std::string>& explicit_channel = inner_->options.explicit_channel;
  const std::string memorized = inner_->locator.get_manifest().channel;
  std::string chosen = explicit_channel ? *explicit_channel : memorized;
  if (chosen.empty()) {
    QLOG_WARN(kTarget, "Channel is empty, using default.");
    chosen = kDefaultChannel;
  }
  QLOG_INFO(kTarget, "Chosen channel for updates: " + debug_quote(chosen) + " (explicit=" +
                         (explicit_channel ? "Some(" + debug_quote(*explicit_channel) + ")"
                                           : std::string("None")) +
                         ", memorized=" + debug_quote(memorized) + ")");
  return chosen;
}

std::string UpdateManager::get_current_version_as_string() const {
  return to_string(inner_->locator.get_manifest().version);
}

Result<QuaystepAssetFeed> UpdateManager::get_release_feed() const {
  Result<CheckedFeed> checked = get_checked_release_feed();
  if (!checked) return fail(std::move(checked.error()));
  return std::move(checked->feed);
}

Result<FeedDocument> UpdateManager::get_release_feed_document(
    std::optional<FeedToKeep>& keep) const {
  // An install with trusted keys takes only feeds that prove themselves
  // first: those are checked and read whole, then shown from their records.
  std::error_code ec;
  const std::filesystem::path keys = inner_->locator.get_bin_dir() / kTrustedKeysFileName;
  // Not followed: a link that leads nowhere is a key file that refuses.
  if (std::filesystem::symlink_status(keys, ec).type() != std::filesystem::file_type::not_found) {
    Result<CheckedFeed> checked = get_checked_release_feed();
    if (!checked) return fail(std::move(checked.error()));
    // Read again from the proven text: the records lack the rollouts and
    // the withdrawn versions.
    if (!checked->text.empty()) return FeedDocument(ReceivedText(checked->text));
    return FeedDocument(std::move(checked->feed));
  }
  const std::string channel = get_practical_channel();
  const std::string staged_user_id = inner_->locator.get_staged_user_id();
  const Manifest& app = inner_->locator.get_manifest();
  const std::filesystem::path copy_path =
      feed_copy_path(inner_->locator.get_packages_dir(), channel);
  Result<std::optional<FetchedFeed>> fetched =
      fetch_feed(*inner_->source, channel, app, staged_user_id, copy_path, true, false);
  if (fetched && *fetched && (*fetched)->from_copy) {
    // The copy is read whole once here, so that one that no longer reads
    // is fetched again in full rather than failing the check.
    FeedDocument document(std::move((*fetched)->text));
    Result<std::size_t> read = document.read([](std::size_t, const AssetView&) {});
    if (read) return document;
    QLOG_WARN(kTarget, "The kept copy of the release feed does not read (" +
                           read.error().to_string() + "); fetching the whole feed.");
    drop_feed_copy(copy_path);
    fetched = fetch_feed(*inner_->source, channel, app, staged_user_id, copy_path, false, false);
  }
  if (!fetched) return fail(std::move(fetched.error()));
  if (!*fetched) return inner_->source->get_release_feed_document(channel, app, staged_user_id);
  keep = FeedToKeep{copy_path, std::move((*fetched)->location), std::move((*fetched)->validators)};
  return FeedDocument(std::move((*fetched)->text));
}

QuaystepAsset local_path_to_asset(const Manifest& manifest, const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  QuaystepAsset asset;
  asset.PackageId = manifest.id;
  asset.Version = to_string(manifest.version);
  asset.Type = "Full";
  asset.FileName = utf8_lossy(path.filename().native());
  asset.Size = ec ? 0 : static_cast<std::uint64_t>(size);
  asset.NotesMarkdown = manifest.releaseNotes;
  asset.NotesHtml = manifest.releaseNotesHtml;
  return asset;
}

bool is_plain_file_name(std::string_view name) {
  // A leading dot would reach our own files (".betaId", ".quaystep_lock")
  // and "." or ".."; ".partial" is the name of a download in progress.
  if (name.empty() || name.front() == '.' || name.ends_with(".partial")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\') return false;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
  }
  return true;
}

Result<std::filesystem::path> package_path(const std::filesystem::path& dir,
                                           std::string_view file_name) {
  if (!is_plain_file_name(file_name)) {
    return fail(Error::invalid_package("the file name " + debug_quote(file_name) +
                                       " is not a plain file name"));
  }
  return dir / file_name;
}

std::filesystem::path partial_path_of(const std::filesystem::path& file) {
  std::filesystem::path partial = file;
  partial.replace_extension("partial");
  return partial;
}

}  // namespace quaystep
