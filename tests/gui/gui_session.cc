// tests/gui/gui_session.cc
#include "gui_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quaystep::gui {
namespace {

// A session bus that lets everyone own any name, unless told to refuse the
// application's.
std::string bus_config(const std::string& dir, bool deny) {
  // The listen address puts the bus socket inside the session's directory, and the policy allows
  // sending to and owning any name, so lumivale can register its name on this private bus.
  std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
      "Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path=" + dir + "/bus</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n";
  // With deny set, this rule follows the allow rules in the same policy, so owning "app.lumivale"
  // is refused while every other name stays allowed.
  if (deny) text += "    <deny own=\"app.lumivale\"/>\n";
  text += "  </policy>\n</busconfig>\n";
  return text;
}

// Whether name is an executable on PATH.
bool installed(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without PATH the search falls back to the two usual binary directories.
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Each colon-separated entry is tried in turn. For "/usr/bin:/bin", the first pass has start 0
  // and end 8 and tries "/usr/bin/name"; the second has start 9 and end clamped to 12 and tries
  // "/bin/name"; start then becomes 13, passes the size, and the loop ends.
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The programs a session of this kind runs, and xdotool for the input tests.
std::vector<std::string> tools_for(Server server) {
  switch (server) {
    case Server::Wayland:
      return {"weston", "dbus-daemon"};
    case Server::X11Openbox:
      return {"Xvfb", "openbox", "dbus-daemon", "xdotool"};
    case Server::X11Bare:
    case Server::X11Standin:
      return {"Xvfb", "dbus-daemon", "xdotool", "import"};
  }
  // Reached only for a value outside the named cases; no tool is then required.
  return {};
}

bool can_connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so sun_path always keeps a
  // terminating zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // The connect succeeds only once a server listens on the socket, which is how start_weston tells
  // that the compositor is ready.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address),
                          sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<Session> Session::start(const SessionOptions& options,
                                        std::string* error, bool* skip) {
  *skip = false;
  // Every tool is checked before anything starts, so a missing program gives a skip with nothing
  // to clean up.
  for (const std::string& tool : tools_for(options.server)) {
    if (!installed(tool)) {
      *skip = true;
      *error = tool + " is not installed (scripts/deps.sh installs it)";
      return nullptr;
    }
  }
  std::unique_ptr<Session> session(new Session());
  session->server_ = options.server;
  // The TempDir member is built with the Session; an empty path means it could not create the
  // directory.
  if (session->dir().empty()) {
    *error = "no temporary directory";
    return nullptr;
  }
  mkdir((session->dir() + "/run").c_str(), 0700);
  mkdir((session->dir() + "/config").c_str(), 0700);
  if (options.layout) {
    mkdir((session->dir() + "/config/gtk-3.0").c_str(), 0700);
    // GTK reads this file from XDG_CONFIG_HOME, which environment() points at this config
    // directory.
    std::ofstream ini(session->dir() + "/config/gtk-3.0/settings.ini");
    ini << "[Settings]\ngtk-decoration-layout=" << *options.layout << "\n";
  }

  // The display server starts before the bus. Any failure returns nullptr, and destroying the
  // partial session ends whatever had already started.
  if (options.server == Server::Wayland) {
    if (!session->start_weston(error, skip)) return nullptr;
  } else {
    session->x_ = XDisplay::start(error);
    if (!session->x_) return nullptr;
    if (options.server == Server::X11Openbox &&
        !session->x_->start_openbox(error)) {
      return nullptr;
    }
    if (options.server == Server::X11Standin &&
        !session->x_->start_standin(standin_binary(), options.wm_name, error)) {
      return nullptr;
    }
  }
  if (!session->start_bus(options.deny_application_name, error)) {
    return nullptr;
  }
  // The peer socket path is the same one environment() passes to lumivale.
  session->peer_ =
      std::make_unique<testing::DartPeer>(session->dir() + "/peer");
  if (!session->peer_->ok()) {
    *error = "peer: " + session->peer_->error();
    return nullptr;
  }
  return session;
}

Session::~Session() {
  // Clients end before the servers they use. dir_ is destroyed after this body, so the directory
  // is removed only once every process has been told to end.
  peer_.reset();
  bus_.reset();
  weston_.reset();
  x_.reset();
}

bool Session::start_bus(bool deny, std::string* error) {
  const std::string config = dir() + "/bus.conf";
  std::ofstream(config) << bus_config(dir(), deny);
  ProcessOptions options;
  // The bus prints its address on descriptor 1, which is captured, so the first line read back is
  // the address.
  options.argv = {"dbus-daemon", "--nofork", "--print-address=1",
                  "--config-file=" + config};
  options.capture_stdout = true;
  options.stderr_path = dir() + "/bus.log";
  bus_ = Process::spawn(options, error);
  if (!bus_) return false;
  std::optional<std::string> address = bus_->read_line(kReadyTimeout);
  // A missing or empty line means the bus did not come up; its log explains why.
  if (!address || address->empty()) {
    *error = "dbus-daemon did not start: " + read_file(options.stderr_path);
    return false;
  }
  bus_address_ = *address;
  return true;
}

bool Session::start_weston(std::string* error, bool* skip) {
  wayland_socket_ = "lumivale-wayland";
  ProcessOptions options;
  options.argv = {"weston", "--backend=headless-backend.so",
                  "--socket=" + wayland_socket_, "--idle-time=0",
                  "--no-config"};
  options.env = {"XDG_RUNTIME_DIR=" + dir() + "/run"};
  // These are cleared so that display settings from the test's own environment do not reach the
  // compositor.
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.stderr_path = dir() + "/weston.log";
  weston_ = Process::spawn(options, error);
  if (!weston_) return false;
  const std::string socket_path = dir() + "/run/" + wayland_socket_;
  if (!wait_until([&] { return can_connect(socket_path); }, kReadyTimeout)) {
    // A compositor that cannot start here (no headless backend, refused
    // runtime directory) is a missing piece of the machine.
    *skip = weston_->wait_exit(Millis{0}).has_value();
    *error = "weston did not start: " + read_file(options.stderr_path);
    return false;
  }
  return true;
}

std::vector<std::string> Session::environment() const {
  std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "LUMIVALE_DART_PEER=" + dir() + "/peer",
      "XDG_CONFIG_HOME=" + dir() + "/config",
      "XDG_RUNTIME_DIR=" + dir() + "/run",
      // Nothing on the private bus to talk to about accessibility or dconf.
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
  };
  // The presence of x_ decides the backend: an X session sets DISPLAY, otherwise the Wayland
  // socket name is used.
  if (x_) {
    env.push_back("DISPLAY=" + x_->name());
    env.push_back("GDK_BACKEND=x11");
  } else {
    env.push_back("WAYLAND_DISPLAY=" + wayland_socket_);
    env.push_back("GDK_BACKEND=wayland");
  }
  return env;
}

std::string Session::log_path(const std::string& log_name) const {
  return dir() + "/" + log_name + ".log";
}

std::unique_ptr<Process> Session::launch(const std::vector<std::string>& args,
                                         const std::string& log_name) {
  ProcessOptions options;
  options.argv = {lumivale_binary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = environment();
  // The options only set or replace variables, so the other display's variable is unset here to
  // keep any value inherited from the test off lumivale.
  options.unset_env = {x_ ? "WAYLAND_DISPLAY" : "DISPLAY"};
  options.stderr_path = log_path(log_name);
  std::string error;
  // The spawn error text is dropped; callers only see nullptr.
  return Process::spawn(options, &error);
}

// These macros are supplied by the build.
std::string lumivale_binary() { return LUMIVALE_BINARY; }
std::string standin_binary() { return LUMIVALE_EWMH_STANDIN; }
std::string drag_source_binary() { return LUMIVALE_DRAG_SOURCE; }
std::string artifact_dir() { return LUMIVALE_ARTIFACT_DIR; }

}  // namespace quaystep::gui
