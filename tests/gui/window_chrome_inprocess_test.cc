// The window chrome driven in-process, where the test can see what only the
// widgets see: the synthetic release after "startDrag", and the channel's
// answers after the chrome's window is gone while the view lives on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui_session.h"
#include "gui_x11.h"
#include "testing/dart_peer.h"
#include "testing/main_loop.h"
#include "window_chrome.h"

namespace quaystep {
namespace {

using gui::Millis;
using testing::pump;
using testing::PeerReply;

constexpr char kWindowChannel[] = "app.lumivale/window";
constexpr Millis kWait = gui::kReadyTimeout;

bool pump_until(const std::function<bool()>& cond) {
  return gui::wait_until(
      [&] {
        pump();
        return cond();
      },
      kWait);
}

// What the view's drawing area received.
struct Seen {
  std::vector<guint> presses;
  std::vector<GdkEventButton> releases;  // copies; window and device unused
};

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<Seen*>(data)->presses.push_back(event->button);
  return GDK_EVENT_PROPAGATE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<Seen*>(data)->releases.push_back(*event);
  return GDK_EVENT_PROPAGATE;
}

class WindowChromeInProcessTest : public ::testing::Test {
 protected:
  // One display for the process: GTK connects to one display only once.
  static void SetUpTestSuite() {
    std::string error;
    display_ = gui::XDisplay::start(&error).release();
    if (display_ == nullptr) return;
    if (!display_->start_standin(gui::standin_binary(), "GNOME Shell",
                                 &error)) {
      return;
    }
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }

  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  // Builds the chrome's window and the view; with view_in_chrome_window
  // false the view lives in a second window, which outlives the first.
  void build(bool view_in_chrome_window) {
    ASSERT_TRUE(gtk_ready_) << "no display for GTK";
    peer_ = std::make_unique<testing::DartPeer>(dir_.path() + "/peer");
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    peer_->set_pump(pump);
    setenv("LUMIVALE_DART_PEER", peer_->socket_path().c_str(), 1);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Lumivale");
    window_chrome_decorate(window_, TRUE);
    gtk_window_set_default_size(window_, 640, 480);
    GtkWindow* holder = window_;
    if (!view_in_chrome_window) {
      view_window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      holder = view_window_;
    }
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    view_ = fl_view_new(project);
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view_));
    gtk_widget_realize(GTK_WIDGET(view_));
    window_chrome_attach(window_, view_, TRUE);
    gtk_widget_show(GTK_WIDGET(window_));
    if (view_window_ != nullptr) gtk_widget_show(GTK_WIDGET(view_window_));
    ASSERT_TRUE(peer_->accept(kWait));
    ASSERT_TRUE(peer_->wait_hello(kWait));
    ASSERT_TRUE(pump_until([&] {
      return gtk_widget_get_mapped(GTK_WIDGET(window_)) &&
             display_->find_window("Lumivale") != gui::kNoWindow;
    }));
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    if (view_window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(view_window_));
    pump();
    peer_.reset();
  }

  // The widget inside the view that takes pointer input.
  GtkWidget* input_widget() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(view_));
    GtkWidget* child = children != nullptr ? GTK_WIDGET(children->data)
                                           : GTK_WIDGET(view_);
    g_list_free(children);
    return child;
  }

  bool xdotool(const std::vector<std::string>& args) {
    gui::ProcessOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::string error;
    std::unique_ptr<gui::Process> tool = gui::Process::spawn(options, &error);
    return tool != nullptr && tool->wait_exit(kWait) == std::optional<int>(0);
  }

  PeerReply call(const std::string& method, FlValue* args = nullptr) {
    std::optional<PeerReply> reply =
        peer_->call(kWindowChannel, method, args, kWait);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << method;
    return reply ? std::move(*reply) : PeerReply{};
  }

  static gui::XDisplay* display_;
  static bool gtk_ready_;
  gui::TempDir dir_;
  std::unique_ptr<testing::DartPeer> peer_;
  GtkWindow* window_ = nullptr;       // destroyed by TearDown unless null
  GtkWindow* view_window_ = nullptr;  // likewise
  FlView* view_ = nullptr;            // owned by its window
};

gui::XDisplay* WindowChromeInProcessTest::display_ = nullptr;
bool WindowChromeInProcessTest::gtk_ready_ = false;

// The window manager owns the pointer after a move starts, so the widget
// that took the left press must be handed a release of button 1; a right
// press gets none.
TEST_F(WindowChromeInProcessTest, StartDragReleasesOnlyALeftPress) {
  build(true);
  if (HasFatalFailure()) return;
  Seen seen;
  GtkWidget* widget = input_widget();
  g_signal_connect(widget, "button-press-event", G_CALLBACK(on_press), &seen);
  g_signal_connect(widget, "button-release-event", G_CALLBACK(on_release),
                   &seen);

  struct PressCase {
    const char* button;
    int x;
    bool synthetic_release;
  };
  const PressCase cases[] = {{"1", 200, true}, {"3", 300, false}};
  for (const PressCase& c : cases) {
    SCOPED_TRACE(c.button);
    seen = Seen{};
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(c.x), "150",
                         "mousedown", c.button}));
    ASSERT_TRUE(pump_until([&] { return !seen.presses.empty(); }));
    PeerReply reply = call("startDrag");
    EXPECT_EQ(reply.kind, PeerReply::Kind::Success);
    if (c.synthetic_release) {
      ASSERT_EQ(seen.releases.size(), 1u);
      const GdkEventButton& release = seen.releases[0];
      EXPECT_EQ(release.type, GDK_BUTTON_RELEASE);
      EXPECT_TRUE(release.send_event);
      EXPECT_EQ(release.button, 1u);
      EXPECT_NE(release.state & GDK_BUTTON1_MASK, 0u);
      EXPECT_DOUBLE_EQ(release.x_root, c.x);
      EXPECT_DOUBLE_EQ(release.y_root, 150);
    } else {
      EXPECT_TRUE(seen.releases.empty());
    }
    ASSERT_TRUE(xdotool({"mouseup", c.button}));
    ASSERT_TRUE(pump_until([&] {
      return std::any_of(seen.releases.begin(), seen.releases.end(),
                         [](const GdkEventButton& e) { return !e.send_event; });
    }));
  }
}

// A layout change is pushed while the chrome's window lives; once it is
// destroyed the channel answers every call with a plain success and pushes
// nothing more.
TEST_F(WindowChromeInProcessTest, AfterTheWindowIsGoneCallsGetPlainSuccess) {
  build(false);
  if (HasFatalFailure()) return;
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-decoration-layout", "close,maximize:", nullptr);
  // Zones pushed for the window's mapping may come first.
  bool pushed = false;
  while (!pushed) {
    std::optional<testing::PeerInvoke> zone =
        peer_->wait_invoke(kWindowChannel, "zone", kWait);
    ASSERT_TRUE(zone) << "no zone for the new layout";
    pushed = fl_value_lookup_string(zone->args.get(), "leading") != nullptr;
  }

  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  pump();
  for (const char* method :
       {"attach", "maximize", "minimize", "close", "systemMenu", "startDrag",
        "noSuchMethod"}) {
    SCOPED_TRACE(method);
    PeerReply reply = call(method);
    EXPECT_EQ(reply.kind, PeerReply::Kind::Success);
    ASSERT_NE(reply.result, nullptr);
    EXPECT_EQ(fl_value_get_type(reply.result.get()), FL_VALUE_TYPE_NULL);
  }
  while (peer_->has_invoke(kWindowChannel, "zone", Millis{0})) {
    peer_->wait_invoke(kWindowChannel, "zone", Millis{0});  // from before
  }
  g_object_set(settings, "gtk-decoration-layout", "menu:close", nullptr);
  call("line");  // anything pushed for the change would precede this reply
  EXPECT_FALSE(peer_->has_invoke(kWindowChannel, "zone", Millis{0}));
}

}  // namespace
}  // namespace quaystep
