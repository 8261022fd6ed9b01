// tests/gui/gui_session.h
//
// A desktop session for one GUI test: a display server (Xvfb with openbox,
// with the EWMH stand-in or bare; or headless Weston), a private session bus,
// a private configuration directory and the Dart peer socket. It launches
// lumivale inside that session. Everything it starts ends with it. One test
// thread.
#ifndef TESTS_GUI_GUI_SESSION_H_
#define TESTS_GUI_GUI_SESSION_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/dart_peer.h"
#include "gui_process.h"
#include "gui_x11.h"

namespace quaystep::gui {

enum class Server { X11Bare, X11Openbox, X11Standin, Wayland };

struct SessionOptions {
  Server server = Server::X11Standin;
  std::string wm_name = "GNOME Shell";    // for X11Standin
  std::optional<std::string> layout;      // gtk-decoration-layout, if set
  bool deny_application_name = false;     // bus refuses "app.lumivale"
};

class Session {
 public:
  // nullptr with *error when something could not start; *skip tells that
  // the piece is missing from this machine rather than broken.
  static std::unique_ptr<Session> start(const SessionOptions& options,
                                        std::string* error, bool* skip);
  ~Session();

  // Starts lumivale with args; its standard error goes to stderr_path().
  std::unique_ptr<Process> launch(const std::vector<std::string>& args,
                                  const std::string& log_name = "lumivale");
  std::string log_path(const std::string& log_name) const;

  testing::DartPeer& peer() { return *peer_; }
  XDisplay* x() const { return x_.get(); }  // null on Wayland
  const std::string& dir() const { return dir_.path(); }
  std::vector<std::string> environment() const;

 private:
  Session() = default;
  bool start_bus(bool deny, std::string* error);
  bool start_weston(std::string* error, bool* skip);

  TempDir dir_;
  Server server_ = Server::X11Bare;
  std::unique_ptr<XDisplay> x_;
  std::unique_ptr<Process> weston_;
  std::string wayland_socket_;
  std::unique_ptr<Process> bus_;
  std::string bus_address_;
  std::unique_ptr<testing::DartPeer> peer_;
};

// Paths of the helper programs, set by the build.
std::string lumivale_binary();
std::string standin_binary();
std::string drag_source_binary();
std::string artifact_dir();

}  // namespace quaystep::gui

#endif  // TESTS_GUI_GUI_SESSION_H_
