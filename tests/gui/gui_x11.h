// tests/gui/gui_x11.h
//
// An X display for GUI tests: a private Xvfb on a free display number, an
// optional window manager (openbox, or the EWMH stand-in that calls itself
// whatever the test asks), and a client connection through which tests look
// at windows and their properties as a window manager would. One test
// thread; the display ends with the object.
#ifndef TESTS_GUI_GUI_X11_H_
#define TESTS_GUI_GUI_X11_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui_process.h"

// Xlib's headers define macros (Status, None, Bool) that clash with other
// headers, so they stay out of this one.
struct _XDisplay;

namespace quaystep::gui {

using XWindow = unsigned long;  // an X window id
inline constexpr XWindow kNoWindow = 0;

inline constexpr int kScreenWidth = 1920;
inline constexpr int kScreenHeight = 1080;

struct MinSize {
  int width;
  int height;
};

class XDisplay {
 public:
  // Starts Xvfb and connects to it; nullptr with *error on failure.
  static std::unique_ptr<XDisplay> start(std::string* error);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // e.g. ":7"
  _XDisplay* display() const { return display_; }

  // Starts openbox and waits until it has taken the screen.
  bool start_openbox(std::string* error);
  // Starts the stand-in under wm_name and waits for its "ready"; its later
  // reports are read through standin().
  bool start_standin(const std::string& binary, const std::string& wm_name,
                     std::string* error);
  Process* standin() const { return standin_.get(); }

  // The client window titled title (searched through frames), or kNoWindow.
  XWindow find_window(const std::string& title);
  // Waits until find_window(title) is mapped and viewable.
  XWindow wait_for_window(const std::string& title, Millis timeout);
  bool is_viewable(XWindow window);

  // Atom names of the window's _NET_WM_STATE.
  std::vector<std::string> net_wm_state(XWindow window);
  // WM_STATE: 1 normal, 3 iconic, nullopt when unset.
  std::optional<long> wm_state(XWindow window);
  // Minimum size from WM_NORMAL_HINTS, when the hint is set.
  std::optional<MinSize> min_size(XWindow window);
  // Whether _MOTIF_WM_HINTS asks for no decorations at all.
  bool asks_no_decorations(XWindow window);
  // Position of the window's top-left corner on the root window.
  std::optional<std::pair<int, int>> root_position(XWindow window);

  // Whether the window shows more than one colour: it has been painted.
  bool has_content(XWindow window);

  // Adds or removes one _NET_WM_STATE atom on the window, as a window
  // manager would. GTK sees the change after every input event sent before
  // it, which makes this usable as a barrier for input.
  void set_net_wm_state(XWindow window, const char* state, bool on);

 private:
  XDisplay() = default;
  std::string name_;
  _XDisplay* display_ = nullptr;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> wm_;
  std::unique_ptr<Process> standin_;
};

}  // namespace quaystep::gui

#endif  // TESTS_GUI_GUI_X11_H_
