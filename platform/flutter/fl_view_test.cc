// The view on a private X server that the test starts itself: realizing it
// links the Dart side, and the first frame is reported while the window is
// still hidden, so that a shell that shows its window on "first-frame" can.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "flutter_linux/flutter_linux.h"
#include "platform/flutter/fl_binary_messenger_private.h"
#include "platform/flutter/fl_engine_private.h"
#include "testing/dart_peer.h"
#include "testing/main_loop.h"

// Fontconfig (through Pango) keeps its caches until exit by design; only
// that library's allocations are exempt from leak checking here.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace quaystep {
namespace {

using testing::pump;
using testing::run_until;
using testing::DartPeer;

// A private Xvfb display for this process, found through -displayfd.
class XServer {
 public:
  // Forks Xvfb with -displayfd, which makes the server write its chosen display number and a
  // newline to that descriptor once ready; the parent reads the number byte by byte.
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp",
             "-screen", "0", "1280x800x24", static_cast<char*>(nullptr));
      // Runs only if execlp fails; _exit leaves the child without running the parent's exit
      // handlers.
      _exit(127);
    }
    // The parent drops its copy of the write end, so a read returns end-of-file if the child exits
    // without writing.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Each poll waits up to 10 seconds for the next byte; a timeout, failed read, end-of-file or
    // newline ends the loop. For example, bytes '9', '9', '\n' give display ":99".
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    // No digits means no display was reported; the destructor still kills and reaps the child.
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~XServer() {
    // pid_ stays -1 if start never forked, so nothing is killed; waitpid reaps the server so no
    // zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One X server for the whole suite, since GTK is initialised once per process.
XServer* g_x = nullptr;

class ViewTest : public ::testing::Test {
 protected:
  // DISPLAY must point at the new server before gtk_init_check opens it; GDK_BACKEND forces X11
  // and NO_AT_BRIDGE keeps GTK off the accessibility bus.
  static void SetUpTestSuite() {
    g_x = new XServer;
    ASSERT_TRUE(g_x->start()) << "Xvfb did not start";
    g_setenv("DISPLAY", g_x->display().c_str(), TRUE);
    g_setenv("GDK_BACKEND", "x11", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete g_x;
    g_x = nullptr;
  }

  void SetUp() override {
    dir_ = g_dir_make_tmp("view-XXXXXX", nullptr);
    // Each test gets a fresh temporary directory for the peer's socket, removed in TearDown.
    path_ = std::string(dir_) + "/peer.sock";
    peer_ = std::make_unique<DartPeer>(path_);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    peer_->set_pump(pump);
    g_setenv(FL_ENGINE_DART_PEER_ENV, path_.c_str(), TRUE);
  }

  void TearDown() override {
    // Destroying the window also destroys the view inside it, before the peer is reset.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    pump();
    peer_.reset();
    g_unsetenv(FL_ENGINE_DART_PEER_ENV);
    g_rmdir(dir_);
    g_free(dir_);
  }

  // A hidden window holding a shown view, as the shell builds it.
  FlView* make_view(const char* const* args) {
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    // const_cast because the setter takes char**; args may be nullptr for no arguments.
    fl_dart_project_set_dart_entrypoint_arguments(project,
                                                  const_cast<char**>(args));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Lumivale");
    FlView* view = fl_view_new(project);
    gtk_widget_show(GTK_WIDGET(view));
    // The view is shown but the window is not; the window becomes visible only in first_frame_cb.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb),
                             this);
    return view;
  }

  static void first_frame_cb(ViewTest* self, FlView* view) {
    self->first_frames_++;
    // Visibility is read before showing the window; the initial true makes a missed callback fail
    // the hidden-window check.
    self->window_visible_at_first_frame_ = gtk_widget_get_visible(self->window_);
    gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  }

  gchar* dir_ = nullptr;
  std::string path_;
  std::unique_ptr<DartPeer> peer_;
  GtkWidget* window_ = nullptr;
  int first_frames_ = 0;
  bool window_visible_at_first_frame_ = true;
};

void echo_cb(FlMethodChannel* channel, FlMethodCall* call, gpointer data) {
  (void)channel;
  (void)data;
  // Answers each call with its own arguments.
  fl_method_call_respond_success(call, fl_method_call_get_args(call), nullptr);
}

TEST_F(ViewTest, RealizeLinksTheDartSideAndTheFirstFrameComesBeforeShowing) {
  const char* args[] = {"--first", "two words", nullptr};
  FlView* view = make_view(args);
  // Before realize the engine has not started, so no connection arrives within 50 ms.
  EXPECT_FALSE(peer_->accept(std::chrono::milliseconds(50)));  // not started yet
  bool drawn = false;
  // Connected after the window's own handler, so the flag is set only once the window has really
  // drawn.
  g_signal_connect_after(window_, "draw",
                         G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
                           *static_cast<bool*>(flag) = true;
                           return FALSE;
                         }),
                         &drawn);

  // Realize starts the engine, which connects to the peer, and queues the first frame on an idle
  // source.
  gtk_widget_realize(GTK_WIDGET(view));
  ASSERT_TRUE(peer_->accept());
  auto hello = peer_->wait_hello();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(*hello, (std::vector<std::string>{"--first", "two words"}));

  // The peer hears of the first frame only after first-frame listeners ran, so by then the window
  // is shown.
  ASSERT_TRUE(peer_->wait_first_frame());
  EXPECT_EQ(first_frames_, 1);
  EXPECT_FALSE(window_visible_at_first_frame_);
  EXPECT_TRUE(gtk_widget_get_visible(window_));

  // Once the window really draws, nothing is reported a second time.
  ASSERT_TRUE(run_until([&] { return drawn; }));
  EXPECT_EQ(first_frames_, 1);
  EXPECT_FALSE(peer_->next_frame(std::chrono::milliseconds(50)).has_value());

  // Channels on the engine's messenger reach the peer.
  FlBinaryMessenger* messenger =
      fl_engine_get_binary_messenger(fl_view_get_engine(view));
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_autoptr(FlMethodChannel) channel =
      fl_method_channel_new(messenger, "test/echo", FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(channel, echo_cb, nullptr, nullptr);
  g_autoptr(FlValue) value = fl_value_new_int(5);
  // The peer calls over the socket and the echo handler sends 5 back.
  auto reply = peer_->call("test/echo", "echo", value);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(fl_value_get_int(reply->result.get()), 5);
}

TEST_F(ViewTest, TheViewIsTheRegistryOfItsEnginesMessenger) {
  FlView* view = make_view(nullptr);
  ASSERT_TRUE(FL_IS_PLUGIN_REGISTRY(view));
  g_autoptr(FlPluginRegistrar) registrar =
      fl_plugin_registry_get_registrar_for_plugin(FL_PLUGIN_REGISTRY(view),
                                                  "UrlLauncherPlugin");
  ASSERT_NE(registrar, nullptr);
  EXPECT_EQ(fl_plugin_registrar_get_messenger(registrar),
            fl_engine_get_binary_messenger(fl_view_get_engine(view)));
  EXPECT_EQ(fl_plugin_registrar_get_view(registrar), view);
  // Destroying the window destroys the view; the registrar outlives it.
  gtk_widget_destroy(window_);
  window_ = nullptr;
  pump();
  // A plug-in may keep its registrar after the view is gone.
  EXPECT_EQ(fl_plugin_registrar_get_view(registrar), nullptr);
  EXPECT_TRUE(FL_IS_BINARY_MESSENGER(fl_plugin_registrar_get_messenger(registrar)));
}

TEST_F(ViewTest, WithoutADartSideTheViewStillDrawsItsFirstFrame) {
  // Unset before make_view, so the engine created there finds no socket path.
  g_unsetenv(FL_ENGINE_DART_PEER_ENV);
  FlView* view = make_view(nullptr);
  gtk_widget_realize(GTK_WIDGET(view));
  // The first frame still comes from the idle paint, with no peer connected.
  ASSERT_TRUE(run_until([&] { return first_frames_ == 1; }));
  FlBinaryMessenger* messenger =
      fl_engine_get_binary_messenger(fl_view_get_engine(view));
  EXPECT_FALSE(fl_binary_messenger_has_peer(messenger));
  EXPECT_FALSE(peer_->accept(std::chrono::milliseconds(50)));
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_autoptr(FlMethodChannel) channel =
      fl_method_channel_new(messenger, "test/drop", FL_METHOD_CODEC(codec));
  // With no peer the messenger drops the message; with no callback no response is awaited.
  fl_method_channel_invoke_method(channel, "hover", nullptr, nullptr, nullptr,
                                  nullptr);  // dropped without complaint
}

}  // namespace
}  // namespace quaystep
