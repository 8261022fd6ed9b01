// A stand-in application for the fault tests: checks for an update and
// downloads it, as the application does, in a process of its own so that a
// test can kill it at any moment or run several at once.
//
//   fault_download_host ROOT BASE_URL
//
// ROOT is an install tree laid out as the manager tests make it
// (ROOT/usr/bin/UpdateNix and sq.version, packages in ROOT/packages); the
// update server is at BASE_URL. Exit status: 0 when the release is in the
// packages directory, 3 when the download failed (standard output then holds
// the error kind and its text, one line each), 4 when no update was found,
// 5 when the install tree or the check is unusable.
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include "engine/manager.h"
#include "engine/sources.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDownloadFailed = 3;
constexpr int kNoUpdate = 4;
constexpr int kUnusable = 5;

quaystep::QuaystepLocatorConfig layout_of(const fs::path& root) {
  quaystep::QuaystepLocatorConfig config;
  config.appimage_path = root / "app.AppImage";
  config.update_path = root / "usr" / "bin" / "UpdateNix";
  config.packages_dir = root / "packages";
  config.manifest_file = root / "usr" / "bin" / "sq.version";
  config.bin_dir = root / "usr" / "bin";
  return config;
}

int unusable(const quaystep::Error& error) {
  std::fprintf(stderr, "fault_download_host: %s\n", error.to_string().c_str());
  return kUnusable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fault_download_host ROOT BASE_URL\n");
    return kUnusable;
  }
  quaystep::Result<quaystep::UpdateManager> manager = quaystep::UpdateManager::create(
      quaystep::HttpSource(argv[2]), std::nullopt, layout_of(argv[1]));
  if (!manager) return unusable(manager.error());
  quaystep::Result<quaystep::CheckOutcome> outcome = manager->check_for_updates();
  if (!outcome) return unusable(outcome.error());
  const auto* found = std::get_if<quaystep::UpdateFound>(&*outcome);
  if (found == nullptr) return kNoUpdate;

  // A receiver that is never read: the progress path runs as in the
  // application, and the channel does not block the sender.
  auto [sender, receiver] = quaystep::make_progress_channel();
  quaystep::Result<void> done = manager->download_updates(found->info, std::move(sender));
  if (done) return 0;
  std::printf("%s\n%s\n", std::string(quaystep::error_kind_name(done.error().kind())).c_str(),
              done.error().to_string().c_str());
  return kDownloadFailed;
}
