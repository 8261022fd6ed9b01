// tests/gui/gui_x11.cc
#include "gui_x11.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quaystep::gui {
namespace {

// Reads a whole property; empty when absent or of another format.
std::vector<long> long_property(Display* display, Window window,
                                const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // The length is in 32-bit units, so at most 1024 items are read and any remainder is ignored.
  // Xlib returns format-32 data as an array of long, which is why it is read as long below.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0,
                         1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      actual == type && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + count);
  }
  // Xlib may allocate data even when the type or format does not match, so it is freed on every
  // path.
  if (data != nullptr) XFree(data);
  return out;
}

std::string text_property(Display* display, Window window, const char* name,
                          Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Same read as long_property, but for 8-bit data, so count is the number of bytes (at most
  // 4096).
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0,
                         1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      actual == type && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Returning 0 discards the error instead of letting Xlib's default handler end the test process.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The name the running window manager gives itself, or "".
std::string window_manager_name(Display* display) {
  const Window root = DefaultRootWindow(display);
  // Per EWMH the root's _NET_SUPPORTING_WM_CHECK names a window that carries the manager's
  // _NET_WM_NAME; with no manager running the property is absent and "" is returned.
  const std::vector<long> check =
      long_property(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return "";
  return text_property(display, static_cast<Window>(check[0]), "_NET_WM_NAME",
                       XInternAtom(display, "UTF8_STRING", False));
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::start(std::string* error) {
  int fds[2];
  // Xvfb writes its display number into the write end; O_CLOEXEC keeps both ends from leaking into
  // other children, and keep_fd passes the write end on to Xvfb only.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  std::unique_ptr<XDisplay> x(new XDisplay());
  ProcessOptions options;
  options.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                  "0", std::to_string(kScreenWidth) + "x" +
                           std::to_string(kScreenHeight) + "x24",
                  "-nolisten", "tcp", "-noreset"};
  options.keep_fd = fds[1];
  options.stderr_path = "/dev/null";
  x->server_ = Process::spawn(options, error);
  // The parent closes its copy of the write end so that read sees end of file if Xvfb exits
  // without writing.
  close(fds[1]);
  if (!x->server_) {
    close(fds[0]);
    return nullptr;
  }
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  pollfd fd = {fds[0], POLLIN, 0};
  // The timeout applies to each poll, not to the whole read. The loop ends on a line feed, a
  // timeout, a read error or end of file.
  while (number.find('\n') == std::string::npos &&
         poll(&fd, 1, static_cast<int>(kReadyTimeout.count())) > 0) {
    char chunk[16];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    number.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) {
    *error = "Xvfb did not report a display";
    return nullptr;
  }
  // For the text "7\n" the name becomes ":7". If the connection fails, returning destroys x and
  // its server_ ends Xvfb.
  x->name_ = ":" + number.substr(0, number.find('\n'));
  x->display_ = XOpenDisplay(x->name_.c_str());
  if (x->display_ == nullptr) {
    *error = "cannot connect to " + x->name_;
    return nullptr;
  }
  // The handler is process-wide, so it also silences errors from every other call on this
  // connection.
  XSetErrorHandler(ignore_error);  // windows vanish while tests look at them
  return x;
}

XDisplay::~XDisplay() {
  // The window managers end first, then this client connection closes, and Xvfb ends last.
  standin_.reset();
  wm_.reset();
  if (display_ != nullptr) XCloseDisplay(display_);
  server_.reset();
}

bool XDisplay::start_openbox(std::string* error) {
  ProcessOptions options;
  options.argv = {"openbox", "--sm-disable"};
  options.env = {"DISPLAY=" + name_};
  options.stderr_path = "/dev/null";
  wm_ = Process::spawn(options, error);
  if (!wm_) return false;
  // Returns true only once the check window names itself "Openbox", that is, after openbox has
  // claimed the screen.
  if (!wait_until([this] { return window_manager_name(display_) == "Openbox"; },
                  kReadyTimeout)) {
    *error = "openbox did not take the screen";
    return false;
  }
  return true;
}

bool XDisplay::start_standin(const std::string& binary,
                             const std::string& wm_name, std::string* error) {
  ProcessOptions options;
  options.argv = {binary, wm_name};
  options.env = {"DISPLAY=" + name_};
  options.capture_stdout = true;
  standin_ = Process::spawn(options, error);
  if (!standin_) return false;
  // Anything but a first line reading exactly "ready", including a timeout or end of output,
  // counts as a failed start.
  if (standin_->read_line(kReadyTimeout) != std::optional<std::string>("ready")) {
    *error = "the EWMH stand-in did not start";
    return false;
  }
  return true;
}

Window XDisplay::find_window(const std::string& title) {
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  // A depth-first search from the root. XQueryTree lists children bottom to top, so popping from
  // the back visits the topmost window first. Frames have no _NET_WM_NAME and are only descended
  // through.
  std::vector<Window> pending = {DefaultRootWindow(display_)};
  while (!pending.empty()) {
    const Window window = pending.back();
    pending.pop_back();
    if (text_property(display_, window, "_NET_WM_NAME", utf8) == title) {
      return window;
    }
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count)) {
      pending.insert(pending.end(), children, children + count);
      if (children != nullptr) XFree(children);
    }
  }
  return None;
}

bool XDisplay::is_viewable(Window window) {
  // IsViewable also requires every ancestor, such as a manager's frame, to be mapped.
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) &&
         attributes.map_state == IsViewable;
}

Window XDisplay::wait_for_window(const std::string& title, Millis timeout) {
  Window found = None;
  wait_until(
      [&] {
        found = find_window(title);
        return found != None && is_viewable(found);
      },
      timeout);
  // The window is checked again, so on a timeout a window that was found but never became viewable
  // still gives None.
  return found != None && is_viewable(found) ? found : None;
}

std::vector<std::string> XDisplay::net_wm_state(Window window) {
  std::vector<std::string> names;
  for (long atom : long_property(display_, window, "_NET_WM_STATE", XA_ATOM)) {
    // An atom with no name is skipped rather than recorded.
    char* name = XGetAtomName(display_, static_cast<Atom>(atom));
    if (name != nullptr) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

std::optional<long> XDisplay::wm_state(Window window) {
  // WM_STATE uses its own atom as the property type.
  const Atom type = XInternAtom(display_, "WM_STATE", False);
  std::vector<long> values = long_property(display_, window, "WM_STATE", type);
  if (values.empty()) return std::nullopt;
  return values[0];
}

std::optional<MinSize> XDisplay::min_size(Window window) {
  XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  std::optional<MinSize> out;
  // The minimum is reported only when PMinSize says the fields hold one; otherwise nullopt.
  if (XGetWMNormalHints(display_, window, hints, &supplied) &&
      (hints->flags & PMinSize) != 0) {
    out = MinSize{hints->min_width, hints->min_height};
  }
  XFree(hints);
  return out;
}

bool XDisplay::asks_no_decorations(Window window) {
  const Atom type = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  std::vector<long> hints =
      long_property(display_, window, "_MOTIF_WM_HINTS", type);
  // The Motif hints are flags, functions and decorations in that order. Bit 1 of flags marks the
  // decorations field as valid. For {2, 0, 0} the result is true; for {2, 0, 1} or {0, 0, 0} it is
  // false.
  constexpr long kDecorationsFlag = 1L << 1;
  return hints.size() >= 3 && (hints[0] & kDecorationsFlag) != 0 &&
         hints[2] == 0;
}

std::optional<std::pair<int, int>> XDisplay::root_position(Window window) {
  int x = 0;
  int y = 0;
  Window child = None;
  // Translating the window's point (0, 0) gives its top-left corner in root coordinates; the call
  // fails when the two windows are on different screens.
  if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0,
                             0, &x, &y, &child)) {
    return std::nullopt;
  }
  return std::make_pair(x, y);
}

bool XDisplay::has_content(Window window) {
  XWindowAttributes attributes;
  // A window that is not viewable is rejected before XGetImage, which cannot read one.
  if (!XGetWindowAttributes(display_, window, &attributes) ||
      attributes.map_state != IsViewable) {
    return false;
  }
  XImage* image = XGetImage(display_, window, 0, 0, attributes.width,
                            attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool varied = false;
  // Every seventh pixel in each direction is compared with the top-left one; a 100 by 100 window
  // gives 15 by 15, or 225, samples, and the scan stops at the first difference.
  for (int y = 0; y < attributes.height && !varied; y += 7) {
    for (int x = 0; x < attributes.width && !varied; x += 7) {
      varied = XGetPixel(image, x, y) != first;
    }
  }
  XDestroyImage(image);
  return varied;
}

void XDisplay::set_net_wm_state(Window window, const char* state, bool on) {
  const Atom property = XInternAtom(display_, "_NET_WM_STATE", False);
  const long atom = static_cast<long>(XInternAtom(display_, state, False));
  std::vector<long> atoms =
      long_property(display_, window, "_NET_WM_STATE", XA_ATOM);
  // Every copy of the atom is removed first, so turning a state on never lists it twice.
  atoms.erase(std::remove(atoms.begin(), atoms.end(), atom), atoms.end());
  if (on) atoms.push_back(atom);
  // The whole list is replaced; turning off the last state writes an empty property rather than
  // deleting it.
  XChangeProperty(display_, window, property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
  // XSync waits until the server has made the change before returning.
  XSync(display_, False);
}

}  // namespace quaystep::gui
