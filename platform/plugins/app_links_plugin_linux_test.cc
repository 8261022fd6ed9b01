// The link plug-in answers the application's command line: without it an
// application that claims to handle command lines exits with 1.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app_links_plugin_linux.h"
#include "file_selector_plugin.h"
#include "flutter_secure_storage_linux_plugin.h"
#include "flutter_timezone_plugin.h"
#include "platform/flutter/fl_binary_messenger_private.h"
#include "platform/flutter/fl_plugin_registrar_private.h"
#include "testing/dart_peer.h"
#include "testing/main_loop.h"
#include "url_launcher_plugin.h"

namespace quaystep {
namespace {

using testing::pump;
using testing::DartPeer;

// Each test gets a fresh temporary directory, a fake Dart peer on a socket there, a messenger
// connected to it and a registrar with no view.
class AppLinksPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_dir_make_tmp replaces XXXXXX with a unique suffix, so separate runs never share a socket
    // path.
    dir_ = g_dir_make_tmp("links-XXXXXX", nullptr);
    ASSERT_NE(dir_, nullptr);
    path_ = std::string(dir_) + "/peer.sock";
    peer_ = std::make_unique<DartPeer>(path_);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    peer_->set_pump(pump);
    messenger_ = fl_binary_messenger_new();
    ASSERT_TRUE(fl_binary_messenger_connect_peer(messenger_, path_.c_str(),
                                                 nullptr, nullptr));
    // The messenger connects first; the peer then accepts and waits for the first handshake
    // message before the registrar exists.
    ASSERT_TRUE(peer_->accept());
    ASSERT_TRUE(peer_->wait_hello().has_value());
    registrar_ = fl_plugin_registrar_new(nullptr, messenger_);
  }

  void TearDown() override {
    g_clear_object(&registrar_);
    g_clear_object(&messenger_);
    // The peer is dropped after the objects that use the connection, and the pump lets pending
    // main-loop work run before the directory goes.
    peer_.reset();
    pump();
    g_rmdir(dir_);
    g_free(dir_);
  }

  static int run(GApplication* app, std::vector<const char*> argv) {
    // g_application_run wants argc plus an argv that ends in NULL, so the terminator is pushed but
    // left out of the count: {"lumivale", "x"} gives argc 2.
    argv.push_back(nullptr);
    return g_application_run(app, static_cast<int>(argv.size() - 1),
                             const_cast<char**>(argv.data()));
  }

  static GApplication* new_app() {
    // With HANDLES_COMMAND_LINE the run emits "command-line" and returns its handler's status.
    GApplication* app = g_application_new(
        nullptr, static_cast<GApplicationFlags>(
                     G_APPLICATION_NON_UNIQUE |
                     G_APPLICATION_HANDLES_COMMAND_LINE));
    // The plug-in reads g_application_get_default when it registers, so the default must be set
    // before registration.
    g_application_set_default(app);
    return app;
  }

  gchar* dir_ = nullptr;
  std::string path_;
  std::unique_ptr<DartPeer> peer_;
  FlBinaryMessenger* messenger_ = nullptr;
  FlPluginRegistrar* registrar_ = nullptr;
};

TEST_F(AppLinksPluginTest, CommandLineGoesToDartAndTheRunEndsWithZero) {
  g_autoptr(GApplication) app = new_app();
  app_links_plugin_linux_register_with_registrar(registrar_);
  // The plug-in skips argv[0], so Dart gets the other two arguments in order, and "two words"
  // stays one string.
  EXPECT_EQ(run(app, {"lumivale", "lumivale://open/1", "two words"}), 0);
  auto invoke = peer_->wait_invoke("app.lumivale/links", "commandLine");
  ASSERT_TRUE(invoke.has_value());
  g_autoptr(FlValue) expected = fl_value_new_list();
  fl_value_append_take(expected, fl_value_new_string("lumivale://open/1"));
  fl_value_append_take(expected, fl_value_new_string("two words"));
  EXPECT_TRUE(fl_value_equal(invoke->args.get(), expected));

}

TEST_F(AppLinksPluginTest, NoArgumentsGiveAnEmptyList) {
  g_autoptr(GApplication) app = new_app();
  app_links_plugin_linux_register_with_registrar(registrar_);
  // With only the program name, the loop from index 1 adds nothing, yet the call is still sent
  // with an empty list.
  EXPECT_EQ(run(app, {"lumivale"}), 0);
  auto bare = peer_->wait_invoke("app.lumivale/links", "commandLine");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(fl_value_get_length(bare->args.get()), 0u);
}

TEST_F(AppLinksPluginTest, WithoutTheHandlerTheRunEndsWithOne) {
  g_autoptr(GApplication) app = new_app();
  // The four other stand-ins register nothing on the application.
  file_selector_plugin_register_with_registrar(registrar_);
  flutter_secure_storage_linux_plugin_register_with_registrar(registrar_);
  flutter_timezone_plugin_register_with_registrar(registrar_);
  url_launcher_plugin_register_with_registrar(registrar_);
  // Nothing answers "command-line", so the run returns 1, and the links channel gets no call
  // within 50 ms.
  EXPECT_EQ(run(app, {"lumivale", "x"}), 1);
  EXPECT_FALSE(peer_->has_invoke("app.lumivale/links", "",
                                 std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace quaystep
