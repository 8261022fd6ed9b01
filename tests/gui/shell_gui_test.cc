// lumivale on real display servers, driven as the Dart side would drive it
// (through the peer socket) and as a user would (through xdotool).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui_session.h"

namespace quaystep {
namespace {

using gui::Millis;
using gui::Process;
using gui::Server;
using gui::Session;
using gui::SessionOptions;
using testing::FlValuePtr;
using testing::PeerInvoke;
using testing::PeerReply;

constexpr char kWindowChannel[] = "app.lumivale/window";
constexpr char kDropChannel[] = "app.lumivale/drop";
constexpr char kLinksChannel[] = "app.lumivale/links";
constexpr Millis kWait = gui::kReadyTimeout;

// Texts of a standard-codec list of strings.
std::vector<std::string> strings_of(FlValue* list) {
  std::vector<std::string> out;
  if (list == nullptr || fl_value_get_type(list) != FL_VALUE_TYPE_LIST) {
    return out;
  }
  for (size_t i = 0; i < fl_value_get_length(list); ++i) {
    FlValue* item = fl_value_get_list_value(list, i);
    if (fl_value_get_type(item) == FL_VALUE_TYPE_STRING) {
      out.emplace_back(fl_value_get_string(item));
    }
  }
  return out;
}

std::vector<std::string> keys_of(FlValue* map) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < fl_value_get_length(map); ++i) {
    keys.emplace_back(fl_value_get_string(fl_value_get_map_key(map, i)));
  }
  return keys;
}

// Buttons of the zone's edge on side, empty when that edge is absent.
std::vector<std::string> buttons_of(FlValue* zone, const char* side) {
  FlValue* edge = fl_value_lookup_string(zone, side);
  return edge != nullptr ? strings_of(fl_value_lookup_string(edge, "buttons"))
                         : std::vector<std::string>{};
}

std::optional<bool> maximized_of(FlValue* zone) {
  FlValue* flag = fl_value_lookup_string(zone, "maximized");
  if (flag == nullptr || fl_value_get_type(flag) != FL_VALUE_TYPE_BOOL) {
    return std::nullopt;
  }
  return fl_value_get_bool(flag);
}

FlValuePtr size_args(std::optional<double> width,
                     std::optional<double> height) {
  FlValue* args = fl_value_new_map();
  if (width) fl_value_set_string_take(args, "minWidth", fl_value_new_float(*width));
  if (height) {
    fl_value_set_string_take(args, "minHeight", fl_value_new_float(*height));
  }
  return FlValuePtr(args);
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string hex_id(gui::XWindow window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(window));
  return text;
}

// Starts a session in a test body, skipping or ending the test when it
// cannot start.
#define START_SESSION(options)                          \
  do {                                                  \
    std::string skip_reason;                            \
    if (!start(options, &skip_reason)) {                \
      if (!skip_reason.empty()) GTEST_SKIP() << skip_reason; \
      return;                                           \
    }                                                   \
  } while (false)

class ShellGuiTest : public ::testing::Test {
 protected:
  // Starts a session after ending the previous one. False when it cannot
  // start: *skip_reason is set when the machine lacks a piece (the test is
  // then skipped), else a failure has been recorded.
  bool start(const SessionOptions& options, std::string* skip_reason) {
    app_.reset();
    session_.reset();
    window_ = gui::kNoWindow;
    std::string error;
    bool skip = false;
    session_ = Session::start(options, &error, &skip);
    if (session_) return true;
    if (skip) {
      *skip_reason = error;
    } else {
      ADD_FAILURE() << "session: " << error;
    }
    return false;
  }

  // Launches lumivale and waits until its window is up: peer connected,
  // arguments received, first frame drawn and (on X11) the window mapped.
  bool launch(const std::vector<std::string>& args = {}) {
    app_ = session_->launch(args);
    if (app_ == nullptr) return fail_launch("cannot start lumivale");
    if (!peer().accept(kWait)) return fail_launch("no peer connection");
    auto hello = peer().wait_hello(kWait);
    if (!hello) return fail_launch("no HELLO");
    hello_ = *hello;
    if (!peer().wait_first_frame(kWait)) return fail_launch("no first frame");
    if (x() != nullptr) {
      window_ = x()->wait_for_window("Lumivale", kWait);
      if (window_ == gui::kNoWindow) return fail_launch("the window was not mapped");
    }
    return true;
  }

  bool fail_launch(const std::string& what) {
    ADD_FAILURE() << what << "\n" << gui::read_file(session_->log_path("lumivale"));
    return false;
  }

  // A failed test shows what lumivale said.
  void TearDown() override {
    if (HasFailure() && session_ != nullptr) {
      std::cout << "lumivale's standard error:\n"
                << gui::read_file(session_->log_path("lumivale"));
    }
  }

  testing::DartPeer& peer() { return session_->peer(); }
  gui::XDisplay* x() { return session_->x(); }

  PeerReply call(const std::string& method, FlValue* args = nullptr,
                 const char* channel = kWindowChannel) {
    std::optional<PeerReply> reply = peer().call(channel, method, args, kWait);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << method;
    return reply ? std::move(*reply) : PeerReply{};
  }

  // Calls a method that answers success with null.
  void call_plain(const std::string& method) {
    PeerReply reply = call(method);
    EXPECT_EQ(reply.kind, PeerReply::Kind::Success) << method;
    ASSERT_NE(reply.result, nullptr) << method;
    EXPECT_EQ(fl_value_get_type(reply.result.get()), FL_VALUE_TYPE_NULL)
        << method;
  }

  // The zone from "attach" without sizes.
  FlValuePtr attach_zone() {
    PeerReply reply = call("attach", size_args(std::nullopt, std::nullopt).get());
    EXPECT_EQ(reply.kind, PeerReply::Kind::Success);
    if (reply.result == nullptr ||
        fl_value_get_type(reply.result.get()) != FL_VALUE_TYPE_MAP) {
      ADD_FAILURE() << "attach did not answer with a map";
      return FlValuePtr(fl_value_new_map());
    }
    return std::move(reply.result);
  }

  // The next pushed zone whose "maximized" is want; nullopt on timeout.
  bool wait_zone_maximized(bool want) {
    for (;;) {
      std::optional<PeerInvoke> zone =
          peer().wait_invoke(kWindowChannel, "zone", kWait);
      if (!zone) return false;
      if (maximized_of(zone->args.get()) == want) return true;
    }
  }

  // Waits until GTK has handled every input event sent so far: a state
  // change made after them comes back as a pushed zone, and full screen is
  // the one state whose zone (empty) no earlier push can have. Needs the
  // chrome in use.
  void input_barrier() {
    for (const bool fullscreen : {true, false}) {
      x()->set_net_wm_state(window_, "_NET_WM_STATE_FULLSCREEN", fullscreen);
      bool seen = false;
      while (!seen) {
        std::optional<PeerInvoke> zone =
            peer().wait_invoke(kWindowChannel, "zone", kWait);
        ASSERT_TRUE(zone) << "no zone after a window-state change";
        seen = (fl_value_get_length(zone->args.get()) == 0) == fullscreen;
      }
    }
  }

  // Runs xdotool on the session's display; true when it succeeded.
  bool xdotool(const std::vector<std::string>& args) {
    gui::ProcessOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {"DISPLAY=" + x()->name()};
    std::string error;
    std::unique_ptr<Process> tool = Process::spawn(options, &error);
    return tool != nullptr && tool->wait_exit(kWait) == std::optional<int>(0);
  }

  // The next line of the EWMH stand-in that starts with prefix.
  std::optional<std::string> standin_line(const std::string& prefix) {
    return x()->standin()->read_line_until(
        [&](const std::string& line) { return starts_with(line, prefix); },
        kWait);
  }

  // Asks the window to close; lumivale must then end cleanly.
  void close_and_expect_exit() {
    call_plain("close");
    EXPECT_EQ(app_->wait_exit(kWait), std::optional<int>(0))
        << gui::read_file(session_->log_path("lumivale"));
  }

  std::unique_ptr<Session> session_;
  std::unique_ptr<Process> app_;
  std::vector<std::string> hello_;
  gui::XWindow window_ = gui::kNoWindow;
};

TEST_F(ShellGuiTest, EntryPointGetsTheArgumentsWithoutProgramName) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--open", "two words"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    START_SESSION({});
    if (!launch(args)) return;
    EXPECT_EQ(hello_, args);
    close_and_expect_exit();
  }
}

// The chrome is used on Wayland and under GNOME Shell only; elsewhere the
// window manager keeps its title bar and Dart learns an empty zone.
TEST_F(ShellGuiTest, ChromeOnlyWhereTheTitleBarCanGo) {
  struct ChromeCase {
    const char* label;
    Server server;
    const char* wm_name;
    bool chrome;
  };
  const ChromeCase cases[] = {
      {"GNOME Shell", Server::X11Standin, "GNOME Shell", true},
      {"GNOME shell", Server::X11Standin, "GNOME shell", false},
      {"openbox", Server::X11Openbox, "", false},
      {"no window manager", Server::X11Bare, "", false},
      {"wayland", Server::Wayland, "", true},
  };
  // The desktops whose server this machine lacks, and why: the others are
  // tried, then the test is skipped, so a desktop never passes untried.
  std::string not_tried;
  for (const ChromeCase& c : cases) {
    SCOPED_TRACE(c.label);
    SessionOptions options;
    options.server = c.server;
    options.wm_name = c.wm_name;
    std::string skip_reason;
    if (!start(options, &skip_reason)) {
      if (skip_reason.empty()) return;
      not_tried += std::string(not_tried.empty() ? "not tried: " : "; ") +
                   c.label + ": " + skip_reason;
      continue;
    }
    if (!launch()) return;
    FlValuePtr zone = attach_zone();
    if (c.chrome) {
      // Where the buttons go is the desktop's choice (GTK's default layout
      // on X11, the desktop settings on Wayland); that there are some is ours.
      EXPECT_FALSE(buttons_of(zone.get(), "trailing").empty() &&
                   buttons_of(zone.get(), "leading").empty());
      EXPECT_EQ(maximized_of(zone.get()), std::optional<bool>(false));
    } else {
      EXPECT_EQ(fl_value_get_length(zone.get()), 0u);
    }
    if (x() != nullptr) {
      EXPECT_EQ(x()->asks_no_decorations(window_), c.chrome);
    }
    close_and_expect_exit();
  }
  if (!not_tried.empty()) GTEST_SKIP() << not_tried;
}

TEST_F(ShellGuiTest, ZoneFollowsTheDesktopLayout) {
  struct LayoutCase {
    const char* layout;
    std::vector<std::string> leading;
    std::vector<std::string> trailing;
  };
  const LayoutCase cases[] = {
      {"close,minimize,maximize:", {"close", "minimize", "maximize"}, {}},
      {"menu:close", {}, {"close"}},
      {"icon:", {}, {}},
      {"close", {"close"}, {}},
      {"minimize,close,close", {"minimize", "close", "close"}, {}},
      {"appmenu:close,maximize", {}, {"close", "maximize"}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.layout);
    SessionOptions options;
    options.layout = c.layout;
    START_SESSION(options);
    if (!launch()) return;
    FlValuePtr zone = attach_zone();
    std::vector<std::string> keys;
    if (!c.leading.empty()) keys.emplace_back("leading");
    if (!c.trailing.empty()) keys.emplace_back("trailing");
    keys.emplace_back("maximized");
    EXPECT_EQ(keys_of(zone.get()), keys);
    EXPECT_EQ(buttons_of(zone.get(), "leading"), c.leading);
    EXPECT_EQ(buttons_of(zone.get(), "trailing"), c.trailing);
    close_and_expect_exit();
  }
}

TEST_F(ShellGuiTest, AttachSetsTheMinimumSizeOnlyWithBothDimensions) {
  START_SESSION({});
  if (!launch()) return;
  struct SizeCase {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<gui::MinSize> expected;  // nullopt: hint left as it was
  };
  const SizeCase cases[] = {
      {901.0, std::nullopt, std::nullopt},
      {std::nullopt, 601.0, std::nullopt},
      {799.9, 600.5, gui::MinSize{799, 600}},
      {640.0, 480.99, gui::MinSize{640, 480}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width.value_or(-1)) + " x " +
                 std::to_string(c.height.value_or(-1)));
    const std::optional<gui::MinSize> before = x()->min_size(window_);
    PeerReply reply = call("attach", size_args(c.width, c.height).get());
    EXPECT_EQ(reply.kind, PeerReply::Kind::Success);
    ASSERT_NE(reply.result, nullptr);
    EXPECT_EQ(maximized_of(reply.result.get()), std::optional<bool>(false))
        << "attach must answer with the zone";
    if (c.expected) {
      EXPECT_TRUE(gui::wait_until(
          [&] {
            auto now = x()->min_size(window_);
            return now && now->width == c.expected->width &&
                   now->height == c.expected->height;
          },
          kWait));
    } else {
      // A half-given size would show as that dimension in the hint.
      call_plain("line");
      auto now = x()->min_size(window_);
      if (now && c.width) {
        EXPECT_NE(now->width, static_cast<int>(*c.width));
      }
      if (now && c.height) {
        EXPECT_NE(now->height, static_cast<int>(*c.height));
      }
      if (before && now) {
        EXPECT_EQ(before->width, now->width);
      }
    }
  }
  close_and_expect_exit();
}

// GTK records the maximized flag in its own handler of the state event; the
// zone pushed for that event must already carry the new value.
TEST_F(ShellGuiTest, MaximizeTogglesAndTheNextZoneCarriesTheNewState) {
  START_SESSION({});
  if (!launch()) return;
  EXPECT_EQ(maximized_of(attach_zone().get()), std::optional<bool>(false));
  for (const bool want : {true, false, true}) {
    SCOPED_TRACE(want);
    call_plain("maximize");
    EXPECT_TRUE(wait_zone_maximized(want));
    EXPECT_EQ(contains(x()->net_wm_state(window_),
                       "_NET_WM_STATE_MAXIMIZED_VERT"),
              want);
  }
  close_and_expect_exit();
}

TEST_F(ShellGuiTest, WaylandSessionWithChrome) {
  SessionOptions options;
  options.server = Server::Wayland;
  START_SESSION(options);
  if (!launch({"--from", "wayland"})) return;
  EXPECT_EQ(hello_, (std::vector<std::string>{"--from", "wayland"}));
  EXPECT_EQ(maximized_of(attach_zone().get()), std::optional<bool>(false));
  // Headless Weston answers the maximize request but leaves a later
  // unmaximize request without a configure event, so only one direction is
  // checked here; the X11 test checks both.
  call_plain("maximize");
  EXPECT_TRUE(wait_zone_maximized(true));
  close_and_expect_exit();
}

TEST_F(ShellGuiTest, WindowMethodsUnderARealWindowManager) {
  SessionOptions options;
  options.server = Server::X11Openbox;
  START_SESSION(options);
  if (!launch()) return;
  EXPECT_EQ(fl_value_get_length(attach_zone().get()), 0u);

  call_plain("maximize");
  EXPECT_TRUE(gui::wait_until(
      [&] {
        auto state = x()->net_wm_state(window_);
        return contains(state, "_NET_WM_STATE_MAXIMIZED_VERT") &&
               contains(state, "_NET_WM_STATE_MAXIMIZED_HORZ");
      },
      kWait));
  call_plain("maximize");
  EXPECT_TRUE(gui::wait_until(
      [&] {
        return !contains(x()->net_wm_state(window_),
                         "_NET_WM_STATE_MAXIMIZED_VERT");
      },
      kWait));

  call_plain("line");
  PeerReply unknown = call("fullscreen");
  EXPECT_EQ(unknown.kind, PeerReply::Kind::NotImplemented);
  PeerReply wrong_channel_case = call("Close");
  EXPECT_EQ(wrong_channel_case.kind, PeerReply::Kind::NotImplemented);

  call_plain("minimize");
  EXPECT_TRUE(gui::wait_until(
      [&] { return x()->wm_state(window_) == std::optional<long>(3); }, kWait))
      << "the window was not iconified";
  close_and_expect_exit();
  EXPECT_TRUE(peer().wait_closed(kWait));
}

TEST_F(ShellGuiTest, SystemMenuOpensAtTheLastRightClickOnly) {
  START_SESSION({});
  if (!launch()) return;
  auto origin = x()->root_position(window_);
  ASSERT_TRUE(origin);
  const int x0 = origin->first;
  const int y0 = origin->second;

  // Without any press there is nothing to open the menu at.
  call_plain("systemMenu");
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x0 + 300),
                       std::to_string(y0 + 200), "click", "3"}));
  input_barrier();
  call_plain("systemMenu");
  std::optional<std::string> menu = standin_line("menu ");
  ASSERT_TRUE(menu);
  EXPECT_EQ(*menu, "menu " + hex_id(window_) + " " + std::to_string(x0 + 300) +
                       " " + std::to_string(y0 + 200));

  // A left click replaces the press: no menu now. The next right click's
  // menu is then the next one reported.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x0 + 50),
                       std::to_string(y0 + 60), "click", "1"}));
  input_barrier();
  call_plain("systemMenu");
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x0 + 700),
                       std::to_string(y0 + 400), "click", "3"}));
  input_barrier();
  call_plain("systemMenu");
  menu = standin_line("menu ");
  ASSERT_TRUE(menu);
  EXPECT_EQ(*menu, "menu " + hex_id(window_) + " " + std::to_string(x0 + 700) +
                       " " + std::to_string(y0 + 400));
  close_and_expect_exit();
}

TEST_F(ShellGuiTest, StartDragHandsTheMoveToTheWindowManager) {
  START_SESSION({});
  if (!launch()) return;
  auto origin = x()->root_position(window_);
  ASSERT_TRUE(origin);
  // Each press elsewhere: xdotool's --sync waits for the pointer to move.
  for (const char* button : {"1", "3"}) {
    SCOPED_TRACE(button);
    const int px = origin->first + (button[0] == '1' ? 400 : 500);
    const int py = origin->second + 30;
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(px),
                         std::to_string(py), "mousedown", button}));
    input_barrier();
    call_plain("startDrag");
    // GDK cancels a move when it sees the button go up; skip those.
    std::optional<std::string> move = x()->standin()->read_line_until(
        [](const std::string& line) {
          return starts_with(line, "moveresize ") &&
                 line.find(" 11 ") == std::string::npos;
        },
        kWait);
    ASSERT_TRUE(move);
    // Direction 8 is a move; the button is always 1.
    EXPECT_EQ(*move, "moveresize " + hex_id(window_) + " " +
                         std::to_string(px) + " " + std::to_string(py) +
                         " 8 1");
    ASSERT_TRUE(xdotool({"mouseup", button}));
  }
  close_and_expect_exit();
}

TEST_F(ShellGuiTest, SecondLaunchPresentsTheFirstWindowAndHandsOverArguments) {
  START_SESSION({});
  if (!launch({"first"})) return;
  std::unique_ptr<Process> second =
      session_->launch({"https://example.org/x", "second"}, "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(kWait), std::optional<int>(0))
      << gui::read_file(session_->log_path("second"));

  // The primary's own command line comes first, then the second one's.
  const std::vector<std::vector<std::string>> expected = {
      {"first"}, {"https://example.org/x", "second"}};
  for (const auto& args : expected) {
    std::optional<PeerInvoke> links =
        peer().wait_invoke(kLinksChannel, "commandLine", kWait);
    ASSERT_TRUE(links) << "the primary did not get the command line";
    EXPECT_EQ(strings_of(links->args.get()), args);
  }

  std::optional<std::string> activated = standin_line("activate ");
  ASSERT_TRUE(activated) << "the first window was not presented";
  EXPECT_EQ(*activated, "activate " + hex_id(window_));
  EXPECT_EQ(x()->find_window("Lumivale"), window_);
  close_and_expect_exit();
}

TEST_F(ShellGuiTest, RefusedRegistrationWarnsAndFails) {
  SessionOptions options;
  options.deny_application_name = true;
  START_SESSION(options);
  std::unique_ptr<Process> app = session_->launch({});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->wait_exit(kWait), std::optional<int>(1));
  const std::string log = gui::read_file(session_->log_path("lumivale"));
  EXPECT_NE(log.find("WARNING **: "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to register: "), std::string::npos) << log;
  EXPECT_FALSE(peer().accept(Millis{0})) << "a window was opened";
  EXPECT_EQ(x()->find_window("Lumivale"), gui::kNoWindow);
}

TEST_F(ShellGuiTest, ScreenshotOfTheWindow) {
  START_SESSION({});
  if (!launch({"screenshot"})) return;
  // Mapped is not yet painted.
  ASSERT_TRUE(gui::wait_until([&] { return x()->has_content(window_); }, kWait))
      << "the window stayed blank";
  std::filesystem::create_directories(gui::artifact_dir());
  const std::string png = gui::artifact_dir() + "/lumivale-x11.png";
  std::filesystem::remove(png);
  gui::ProcessOptions options;
  options.argv = {"import", "-display", x()->name(), "-window", hex_id(window_),
                  png};
  std::string error;
  std::unique_ptr<Process> import = Process::spawn(options, &error);
  ASSERT_TRUE(import) << error;
  EXPECT_EQ(import->wait_exit(kWait), std::optional<int>(0));
  const std::string bytes = gui::read_file(png);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  close_and_expect_exit();
}

// Where the drag source sits: right of the 1280-pixel-wide main window.
constexpr int kSourceX = 1500;
constexpr int kSourceY = 100;

class ShellDropTest : public ShellGuiTest {
 protected:
  // Starts a drag source offering what args say and waits until it shows.
  std::unique_ptr<Process> start_source(const std::vector<std::string>& args) {
    gui::ProcessOptions options;
    options.argv = {gui::drag_source_binary(), std::to_string(kSourceX),
                    std::to_string(kSourceY)};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {"DISPLAY=" + x()->name(), "GDK_BACKEND=x11",
                   "NO_AT_BRIDGE=1"};
    options.capture_stdout = true;
    options.stderr_path = session_->dir() + "/drag_source.log";
    std::string error;
    std::unique_ptr<Process> source = Process::spawn(options, &error);
    EXPECT_TRUE(source) << error;
    if (!source) return nullptr;
    EXPECT_EQ(source->read_line(kWait), std::optional<std::string>("ready"));
    EXPECT_NE(x()->wait_for_window("lumivale drag source", kWait),
              gui::kNoWindow);
    return source;
  }

  // Presses on the source and drags into the main window until the view
  // reports the hover; the button stays down.
  void drag_into_window() {
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(kSourceX + 100),
                         std::to_string(kSourceY + 100), "mousedown", "1",
                         "mousemove", "--sync", std::to_string(kSourceX + 80),
                         std::to_string(kSourceY + 110), "mousemove", "--sync",
                         std::to_string(kSourceX - 300),
                         std::to_string(kSourceY + 200)}));
    // The source takes up the drag when it gets to it; keep nudging the
    // pointer inside the window until the view reports the hover. A "hover"
    // false first is the previous drop's leave, settled once GTK was idle.
    bool over = false;
    for (int step = 0; step < 100 && !over; ++step) {
      ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(600 + step % 2),
                           "300"}));
      while (!over && peer().has_invoke(kDropChannel, "hover", Millis{200})) {
        std::optional<PeerInvoke> hover =
            peer().wait_invoke(kDropChannel, "hover");
        ASSERT_TRUE(hover);
        ASSERT_EQ(fl_value_get_type(hover->args.get()), FL_VALUE_TYPE_BOOL);
        over = fl_value_get_bool(hover->args.get());
      }
    }
    ASSERT_TRUE(over) << "the view never saw the drag";
  }

  // Answers to every call already sent have arrived: whatever the shell
  // pushed before handling this call precedes the reply.
  void peer_barrier() { call_plain("line"); }
};

TEST_F(ShellDropTest, DropsReportWebLinksOrTrimmedText) {
  struct DropCase {
    const char* label;
    std::vector<std::string> source_args;
    std::optional<std::string> dropped;  // nullopt: only "hover" false
  };
  const DropCase cases[] = {
      {"web and file URIs",
       {"--uris", "https://example.org/one", "file:///tmp/local.txt",
        "FILE:///tmp/Upper.txt", "http://example.com/two"},
       "https://example.org/one\nFILE:///tmp/Upper.txt\nhttp://example.com/two"},
      {"local files only", {"--uris", "file:///tmp/a", "file:///tmp/b"},
       std::nullopt},
      {"plain text", {"--text", "   see file:///etc/hosts\n"},
       "see file:///etc/hosts"},
      {"blank text", {"--text", " \t\n"}, std::nullopt},
  };
  START_SESSION({});
  if (!launch()) return;
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Process> source = start_source(c.source_args);
    ASSERT_TRUE(source);
    drag_into_window();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "640", "320", "mouseup", "1"}));

    if (c.dropped) {
      std::optional<PeerInvoke> dropped =
          peer().wait_invoke(kDropChannel, "dropped", kWait);
      ASSERT_TRUE(dropped);
      ASSERT_EQ(fl_value_get_type(dropped->args.get()), FL_VALUE_TYPE_STRING);
      EXPECT_EQ(fl_value_get_string(dropped->args.get()), *c.dropped);
      std::optional<std::string> activated = standin_line("activate ");
      ASSERT_TRUE(activated) << "the window was not presented";
      EXPECT_EQ(*activated, "activate " + hex_id(window_));
    } else {
      std::optional<PeerInvoke> hover =
          peer().wait_invoke(kDropChannel, "hover", kWait);
      ASSERT_TRUE(hover);
      EXPECT_FALSE(fl_value_get_bool(hover->args.get()));
    }
    EXPECT_EQ(source->read_line_until(
                  [](const std::string& line) { return line == "end"; }, kWait),
              std::optional<std::string>("end"));
    peer_barrier();
    if (!c.dropped) {
      EXPECT_FALSE(peer().has_invoke(kDropChannel, "dropped", Millis{0}));
    }
    // A "hover" false may follow a drop, now or once GTK is idle.
    while (peer().has_invoke(kDropChannel, "hover", Millis{0})) {
      std::optional<PeerInvoke> late = peer().wait_invoke(kDropChannel, "hover");
      ASSERT_TRUE(late);
      EXPECT_FALSE(fl_value_get_bool(late->args.get()));
    }
  }
  close_and_expect_exit();
}

TEST_F(ShellDropTest, HoverOnceWhileInsideAndFalseAfterLeaving) {
  START_SESSION({});
  if (!launch()) return;
  std::unique_ptr<Process> source =
      start_source({"--uris", "https://example.org/"});
  ASSERT_TRUE(source);
  drag_into_window();
  if (HasFatalFailure()) return;
  for (const char* spot : {"100 100", "900 500", "400 650"}) {
    const std::string where = spot;
    ASSERT_TRUE(xdotool({"mousemove", "--sync", where.substr(0, where.find(' ')),
                         where.substr(where.find(' ') + 1)}));
  }
  // Back over the source, which is no drop target: the drag has left.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(kSourceX + 100),
                       std::to_string(kSourceY + 100)}));
  std::optional<PeerInvoke> hover =
      peer().wait_invoke(kDropChannel, "hover", kWait);
  ASSERT_TRUE(hover);
  EXPECT_FALSE(fl_value_get_bool(hover->args.get()))
      << "moving inside the window reported the hover again";
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(source->read_line_until(
      [](const std::string& line) { return line == "end"; }, kWait));
  peer_barrier();
  EXPECT_FALSE(peer().has_invoke(kDropChannel, "dropped", Millis{0}));
  EXPECT_FALSE(peer().has_invoke(kDropChannel, "hover", Millis{0}));
  close_and_expect_exit();
}

}  // namespace
}  // namespace quaystep
