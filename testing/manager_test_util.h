// testing/manager_test_util.h
//
// Test support shared by the manager's test files and the fault tests
// (header only, never part of the library): a temporary install tree with a
// real copy of the stand-in updater, a scripted release source, real
// packages and their assets (one release with deltas ready made), its feed,
// and a bounded wait for conditions that another process brings about.
// One tree per test; nothing here is shared between threads except
// FakeSource's state, which is guarded.
#ifndef TESTING_MANAGER_TEST_UTIL_H_
#define TESTING_MANAGER_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "format/feed.h"
#include "engine/manager.h"
#include "base/misc.h"
#include "engine/sources.h"
#include "release/delta.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/package_builder.h"
#include "testing/temp_dir.h"

namespace quaystep::manager_test {

namespace fs = std::filesystem;

using testing::read_file;

inline void write_file_or_die(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  if (!testing::write_file(path, bytes)) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

inline void write_script(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::remove(path, ec);  // never rewrite a program that may still be running
  write_file_or_die(path, text);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

using testing::TempDir;
using testing::wait_until;

// AppImages this user cannot have the updater replace, each with what its
// error says: `prepare` makes what stands at the AppImage's path, and
// `read_only` asks for its folder to be made read-only (by a mount in a
// child, so that it holds for root too).
struct UnreplaceableAppImage {
  const char* name;
  const char* why;  // in the error's text
  std::function<void(const fs::path& appimage)> prepare;
  bool read_only;
};
inline std::vector<UnreplaceableAppImage> unreplaceable_appimages() {
  return {
      {"a folder", "it is not a regular file", [](const fs::path& p) { fs::create_directory(p); },
       false},
      {"missing", "No such file or directory", [](const fs::path&) {}, false},
      {"in a read-only folder", "is not writable by this user",
       [](const fs::path& p) { write_file_or_die(p, "old"); }, true},
  };
}

// The rows of unreplaceable_appimages() this process can try, and a note
// naming the others and why (empty when there are none): a read-only folder
// must really refuse this process's writes, which root without a mount
// namespace of its own cannot have. A test tries the rows, then skips with
// the note, so a row it could not try is never counted as passed.
struct UnreplaceableAppImagesToTry {
  std::vector<UnreplaceableAppImage> rows;
  std::string not_tried;
};
inline UnreplaceableAppImagesToTry unreplaceable_appimages_to_try() {
  UnreplaceableAppImagesToTry split;
  const TempDir scratch;
  const std::expected<void, std::string> read_only =
      testing::read_only_folders_refuse_writes(scratch.path());
  for (UnreplaceableAppImage& row : unreplaceable_appimages()) {
    if (row.read_only && !read_only) {
      split.not_tried += std::string(split.not_tried.empty() ? "not tried: " : "; ") + row.name +
                         ": " + read_only.error();
    } else {
      split.rows.push_back(std::move(row));
    }
  }
  return split;
}

inline testing::ManifestFields app_fields(const std::string& version,
                                          const std::string& channel = "stable") {
  testing::ManifestFields fields;
  fields.id = "App";
  fields.version = version;
  fields.channel = channel;
  fields.releaseNotes = "notes for " + version;
  fields.releaseNotesHtml = "<p>notes for " + version + "</p>";
  return fields;
}

// root/usr/bin holds a real copy of the updater (it installs into the tree
// it runs from, so a link would install into the build directory) and the
// installed manifest; root/packages is the packages directory (not
// created); root/app.AppImage is a script that, when the updater restarts
// it, writes its arguments (one per line) to root/restarted.
class InstallTree {
 public:
  explicit InstallTree(const testing::ManifestFields& installed) {
    bin_ = dir_.path() / "usr" / "bin";
    fs::create_directories(bin_);
    fs::copy_file(QUAYSTEP_UPDATENIX_PATH, bin_ / "UpdateNix");
    write_file_or_die(bin_ / "sq.version", testing::manifest_xml(installed));
    write_script(dir_.path() / "app.AppImage",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/restarted.tmp\"\n"
                 "mv \"$(dirname \"$0\")/restarted.tmp\" \"$(dirname \"$0\")/restarted\"\n");
    config_.appimage_path = dir_.path() / "app.AppImage";
    config_.update_path = bin_ / "UpdateNix";
    config_.packages_dir = dir_.path() / "packages";
    config_.manifest_file = bin_ / "sq.version";
    config_.bin_dir = bin_;
  }

  // Makes the updater a script that sets `env` (e.g. "UPDATENIX_PATCH_EXIT=3")
  // and records every command line to record_file() before running the
  // real copy, which stays in the bin directory. May be called again.
  void wrap_updater(const std::string& env = {}) {
    const fs::path real = bin_ / "UpdateNix.real";
    if (!fs::exists(real)) fs::copy_file(QUAYSTEP_UPDATENIX_PATH, real);
    write_script(bin_ / "UpdateNix", "#!/bin/sh\nexport UPDATENIX_RECORD='" +
                                         record_file().native() + "' " + env + "\nexec '" +
                                         real.native() + "' \"$@\"\n");
  }

  const fs::path& root() const { return dir_.path(); }
  const fs::path& bin() const { return bin_; }
  fs::path packages() const { return config_.packages_dir; }
  fs::path record_file() const { return dir_.path() / "updatenix.record"; }
  const QuaystepLocatorConfig& config() const { return config_; }

 private:
  TempDir dir_;
  fs::path bin_;
  QuaystepLocatorConfig config_;
};

// A manager for the tree, fetching from the server at `base_url`.
inline UpdateManager manager_for(const InstallTree& tree, const std::string& base_url) {
  Result<UpdateManager> made =
      UpdateManager::create(HttpSource(base_url), std::nullopt, tree.config());
  if (!made) {
    ADD_FAILURE() << made.error().to_string();
    std::abort();  // every caller needs a manager
  }
  return std::move(*made);
}

// An asset describing `bytes` exactly (size and both digests, uppercase).
inline QuaystepAsset asset_for(std::string_view bytes, const std::string& file_name,
                               const std::string& version, const std::string& type) {
  TempDir scratch;
  const fs::path file = scratch.path() / "bytes";
  write_file_or_die(file, bytes);
  auto digests = calculate_sha1_sha256(file);
  QuaystepAsset asset;
  asset.PackageId = "App";
  asset.Version = version;
  asset.Type = type;
  asset.FileName = file_name;
  if (digests) {
    asset.SHA1 = digests->first;
    asset.SHA256 = digests->second;
  }
  asset.Size = bytes.size();
  return asset;
}

// A full package of App at `version` with a payload that differs a little
// between versions, so deltas stay small but real; it is the one AppImage
// entry the updater asks for.
inline std::string full_package_bytes(const std::string& version) {
  std::string payload(64 * 1024, 'x');
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  payload += "version " + version;
  return testing::full_package(app_fields(version),
                               {{"lib/app/App.AppImage", payload, testing::Compression::Stored}});
}

// A delta package from `base` to `target` (full package bytes).
inline std::string delta_package_bytes(const std::string& version, std::string_view base,
                                       std::string_view target) {
  testing::PackageBuilder builder;
  builder.add_manifest(app_fields(version));
  builder.add_entry(std::string(release::kDeltaEntryName), release::make_delta(base, target).value(),
                    testing::Compression::Stored);
  return builder.build();
}

// Installed 1.0.0 with its full package as the base; release 1.2.0 as a
// full package and as deltas 1.0.0 -> 1.1.0 -> 1.2.0, with their assets.
struct DeltaRelease {
  DeltaRelease()
      : base_bytes(full_package_bytes("1.0.0")),
        mid_bytes(full_package_bytes("1.1.0")),
        target_bytes(full_package_bytes("1.2.0")),
        d1_bytes(delta_package_bytes("1.1.0", base_bytes, mid_bytes)),
        d2_bytes(delta_package_bytes("1.2.0", mid_bytes, target_bytes)),
        base(asset_for(base_bytes, "App-1.0.0-full.nupkg", "1.0.0", "Full")),
        target(asset_for(target_bytes, "App-1.2.0-full.nupkg", "1.2.0", "Full")),
        d1(asset_for(d1_bytes, "App-1.1.0-delta.nupkg", "1.1.0", "Delta")),
        d2(asset_for(d2_bytes, "App-1.2.0-delta.nupkg", "1.2.0", "Delta")) {}

  std::string base_bytes, mid_bytes, target_bytes, d1_bytes, d2_bytes;
  QuaystepAsset base, target, d1, d2;
};

// The update to `release` from its base package, read from `packages`,
// through both deltas.
inline UpdateInfo delta_update(const fs::path& packages, const DeltaRelease& release) {
  const fs::path base = packages / release.base.FileName;
  UpdateInfo info;
  info.TargetAsset = release.target;
  info.BaseAsset = local_path_to_asset(*load_bundle_from_file(base)->read_manifest(), base);
  info.DeltaAssets = {release.d1, release.d2};
  return info;
}

inline std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A release feed listing `assets` in order.
inline std::string feed_json(const std::vector<QuaystepAsset>& assets) {
  std::string out = "{\"Assets\":[";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const QuaystepAsset& a = assets[i];
    if (i > 0) out += ",";
    out += "{\"PackageId\":" + json_text(a.PackageId) + ",\"Version\":" + json_text(a.Version) +
           ",\"Type\":" + json_text(a.Type) + ",\"FileName\":" + json_text(a.FileName) +
           ",\"SHA1\":" + json_text(a.SHA1) + ",\"SHA256\":" + json_text(a.SHA256) +
           ",\"Size\":" + std::to_string(a.Size) + "}";
  }
  return out + "]}";
}

// The names in `dir` (none when it cannot be read).
inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// Every value a progress receiver gets until the channel closes.
inline std::vector<std::int16_t> drain(ProgressReceiver& receiver) {
  std::vector<std::int16_t> values;
  for (;;) {
    auto value = receiver.recv_for(std::chrono::seconds(10));
    if (!value) {
      EXPECT_EQ(value.error(), RecvError::Closed) << "the channel was left open";
      return values;
    }
    values.push_back(*value);
  }
}

// A source that answers from memory and remembers what it was asked.
class FakeSource final : public UpdateSource {
 public:
  struct State {
    std::mutex mutex;
    Result<QuaystepAssetFeed> feed = QuaystepAssetFeed{};
    std::optional<std::string> feed_text;  // when set, the check reads this in place
    std::map<std::string, std::string> files;  // FileName -> bytes
    std::vector<std::string> feed_channels;
    std::vector<std::string> feed_staged_ids;
    std::vector<Manifest> feed_apps;
    std::vector<std::string> downloads;  // FileNames, in order
  };

  explicit FakeSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<QuaystepAssetFeed> get_release_feed(std::string_view channel, const Manifest& app,
                                             std::string_view staged_user_id) const override {
    std::lock_guard lock(state_->mutex);
    state_->feed_channels.emplace_back(channel);
    state_->feed_staged_ids.emplace_back(staged_user_id);
    state_->feed_apps.push_back(app);
    return state_->feed;
  }

  Result<FeedDocument> get_release_feed_document(std::string_view channel, const Manifest& app,
                                                 std::string_view staged_user_id) const override {
    Result<QuaystepAssetFeed> feed = get_release_feed(channel, app, staged_user_id);
    if (!feed) return fail(std::move(feed.error()));
    std::lock_guard lock(state_->mutex);
    if (state_->feed_text) return FeedDocument(ReceivedText(*state_->feed_text));
    return FeedDocument(std::move(*feed));
  }

  Result<void> download_release_entry(const QuaystepAsset& asset, const fs::path& local_file,
                                      std::optional<ProgressSender> progress) const override {
    std::lock_guard lock(state_->mutex);
    state_->downloads.push_back(asset.FileName);
    const auto it = state_->files.find(asset.FileName);
    if (it == state_->files.end()) {
      return fail(Error::network(NetworkError::http("http status: 404")));
    }
    if (!testing::write_file(local_file, it->second)) {
      return fail(Error::io(IoError::custom(IoKind::Other, "cannot write")));
    }
    if (progress) progress->send(100);
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quaystep::manager_test

#endif  // TESTING_MANAGER_TEST_UTIL_H_
