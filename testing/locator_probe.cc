// testing/locator_probe.cc
//
// A stand-alone program for the locator tests: copied into a fake install
// tree (".../usr/bin/app") and started there, it runs
// auto_locate_app_manifest as the application would and writes what it
// found, and the log lines written meanwhile, to the file named by its
// only argument, one "key: value" line each.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/locator.h"
#include "base/log.h"

namespace {

std::vector<std::string> g_log_lines;

void keep_line(void*, quaystep::log::Level, std::string_view, std::string_view message) {
  g_log_lines.emplace_back(message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  quaystep::log::set_sink(&keep_line, nullptr);
  quaystep::log::set_max_level(quaystep::log::Level::Trace);
  const quaystep::Result<quaystep::QuaystepLocator> located = quaystep::auto_locate_app_manifest();

  std::string report;
  if (located) {
    report += "appimage: " + located->get_appimage_path().string() + "\n";
    report += "update: " + located->get_update_path().string() + "\n";
    report += "manifest: " + located->get_manifest_file().string() + "\n";
    report += "bin: " + located->get_bin_dir().string() + "\n";
    report += "packages: " + located->get_packages_dir().string() + "\n";
    report += "id: " + located->get_manifest().id + "\n";
  } else {
    report += "error: " + located.error().to_string() + "\n";
  }
  for (const std::string& line : g_log_lines) report += "log: " + line + "\n";

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(report.data(), 1, report.size(), out) == report.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
