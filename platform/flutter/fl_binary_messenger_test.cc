// The messenger and method channels against the test peer, in one thread:
// the peer pumps the GLib default context while it waits, so no display and
// no second thread are needed.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "flutter_linux/fl_method_channel.h"
#include "flutter_linux/fl_standard_method_codec.h"
#include "platform/flutter/fl_binary_messenger_private.h"
#include "testing/dart_peer.h"
#include "testing/main_loop.h"

namespace quaystep {
namespace {

using testing::pump;
using testing::run_until;
using testing::DartPeer;
using testing::PeerReply;
namespace peer = lumivale::peer;

class MessengerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_dir_make_tmp replaces the XXXXXX with a unique suffix, so runs that overlap never share a
    // socket path.
    dir_ = g_dir_make_tmp("messenger-XXXXXX", nullptr);
    ASSERT_NE(dir_, nullptr);
    path_ = std::string(dir_) + "/peer.sock";
    peer_ = std::make_unique<DartPeer>(path_);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    // The peer calls this pump while it blocks, so the messenger's watches on the GLib default
    // context run in the same thread without a second thread.
    peer_->set_pump(pump);
    messenger_ = fl_binary_messenger_new();
    codec_ = FL_METHOD_CODEC(fl_standard_method_codec_new());
  }

  // The messenger is released before the peer, and pump() runs once more after both so that work
  // left on the main context is handled before the directory is removed.
  void TearDown() override {
    g_clear_object(&codec_);
    g_clear_object(&messenger_);
    peer_.reset();
    pump();
    g_rmdir(dir_);
    g_free(dir_);
  }

  // Connects the messenger and consumes HELLO.
  void link(const gchar* const* args = nullptr) {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(fl_binary_messenger_connect_peer(messenger_, path_.c_str(),
                                                 args, &error))
        << error->message;
    // connect_peer can return before accept() because the listening socket queues the connection;
    // wait_hello then consumes HELLO, so the test's own reads start at the next frame.
    ASSERT_TRUE(peer_->accept());
    ASSERT_TRUE(peer_->wait_hello().has_value());
  }

  // Each call makes a new channel that the caller owns; the tests hold it in g_autoptr so that it
  // is released at scope end.
  FlMethodChannel* channel(const char* name) {
    return fl_method_channel_new(messenger_, name, codec_);
  }

  gchar* dir_ = nullptr;
  std::string path_;
  std::unique_ptr<DartPeer> peer_;
  FlBinaryMessenger* messenger_ = nullptr;
  FlMethodCodec* codec_ = nullptr;
};

TEST_F(MessengerTest, HelloIsTheFirstFrameAndCarriesTheArguments) {
  const gchar* args[] = {"--one", "two words", nullptr};
  // No GError is passed here, so a failure shows only as a false return.
  ASSERT_TRUE(fl_binary_messenger_connect_peer(messenger_, path_.c_str(),
                                               args, nullptr));
  ASSERT_TRUE(peer_->accept());
  auto first = peer_->next_frame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, static_cast<uint8_t>(peer::FrameType::Hello));
  auto hello = testing::decode_hello(first->payload);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(*hello, (std::vector<std::string>{"--one", "two words"}));
  EXPECT_TRUE(fl_binary_messenger_has_peer(messenger_));
}

TEST_F(MessengerTest, HelloBytesAreAStandardCodecListOfStrings) {
  const gchar* args[] = {"-v", nullptr};
  ASSERT_TRUE(fl_binary_messenger_connect_peer(messenger_, path_.c_str(),
                                               args, nullptr));
  ASSERT_TRUE(peer_->accept());
  auto first = peer_->next_frame();
  ASSERT_TRUE(first.has_value());
  // Type 1 is the HELLO type, as the order check in AttachTakesAConnectedDescriptor also expects.
  EXPECT_EQ(first->type, 1);
  // Pins the exact payload bytes for one argument, so a change in how the arguments are encoded
  // fails this test.
  EXPECT_EQ(first->payload, (peer::Bytes{0x0c, 0x01, 0x07, 0x02, '-', 'v'}));
}

// The plain-descriptor entry: a socketpair end handed over as it is.
TEST_F(MessengerTest, AttachTakesAConnectedDescriptor) {
  // fds[0] is handed to the messenger, which owns it from then on; the test reads the other end,
  // fds[1], itself without a DartPeer.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(fl_binary_messenger_attach_peer(messenger_, fds[0], nullptr,
                                              nullptr));
  // FIRST_FRAME is sent straight after HELLO on the same descriptor, so the two must arrive in
  // that order.
  fl_binary_messenger_send_first_frame(messenger_);
  uint8_t buffer[64];
  ssize_t got = 0;
  peer::FrameReader reader;
  std::vector<uint8_t> types;
  peer::Frame frame;
  pollfd readable{fds[1], POLLIN, 0};
  // The loop stops when two frames are seen, when poll waits 5 seconds with nothing to read, or
  // when read returns 0 or an error; a read may hold part of a frame or several, so FrameReader
  // buffers the bytes and yields only whole frames.
  while (types.size() < 2 && poll(&readable, 1, 5000) == 1 &&
         (got = read(fds[1], buffer, sizeof buffer)) > 0) {
    reader.feed(buffer, static_cast<size_t>(got));
    while (reader.next(&frame) == peer::FrameReader::Status::Frame) {
      types.push_back(frame.type);
    }
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{1, 2}));  // HELLO, then FIRST_FRAME
  // Closing the far end gives the messenger end-of-file on its watch, and run_until pumps until it
  // has dropped the link.
  close(fds[1]);
  EXPECT_TRUE(run_until([&] { return !fl_binary_messenger_has_peer(messenger_); }));
}

TEST_F(MessengerTest, NoArgumentsGiveAnEmptyList) {
  ASSERT_TRUE(fl_binary_messenger_connect_peer(messenger_, path_.c_str(),
                                               nullptr, nullptr));
  ASSERT_TRUE(peer_->accept());
  auto hello = peer_->wait_hello();
  ASSERT_TRUE(hello.has_value());
  // With NULL arguments HELLO is still sent, carrying an empty list.
  EXPECT_TRUE(hello->empty());
}

// Echoes the arguments, or answers by method name.
void answer_cb(FlMethodChannel* channel, FlMethodCall* call, gpointer data) {
  (void)channel;
  (void)data;
  // Any other method name returns without a response, which the "silent" case below relies on.
  const gchar* name = fl_method_call_get_name(call);
  if (g_str_equal(name, "echo")) {
    // For a call made with no arguments this echoes the null value that fl_method_call_new puts in
    // their place.
    fl_method_call_respond_success(call, fl_method_call_get_args(call), nullptr);
  } else if (g_str_equal(name, "fail")) {
    // The test reads back this 9 from the error details.
    g_autoptr(FlValue) details = fl_value_new_int(9);
    fl_method_call_respond_error(call, "E_FAIL", "it failed", details, nullptr);
  } else if (g_str_equal(name, "unknown")) {
    fl_method_call_respond_not_implemented(call, nullptr);
  }
  // "silent": not answered; dropping the call answers it.
}

TEST_F(MessengerTest, CallsReachTheHandlerAndEveryResponseKindGoesBack) {
  link();
  g_autoptr(FlMethodChannel) ch = channel("test/echo");
  fl_method_channel_set_method_call_handler(ch, answer_cb, nullptr, nullptr);

  // A map holding a float makes the echo go through a nested value on its way both ways.
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "k", fl_value_new_float(1.5));
  auto echo = peer_->call("test/echo", "echo", args);
  ASSERT_TRUE(echo.has_value());
  ASSERT_EQ(echo->kind, PeerReply::Kind::Success);
  EXPECT_TRUE(fl_value_equal(echo->result.get(), args));

  auto fail = peer_->call("test/echo", "fail", nullptr);
  ASSERT_TRUE(fail.has_value());
  ASSERT_EQ(fail->kind, PeerReply::Kind::Error);
  EXPECT_EQ(fail->error_code, "E_FAIL");
  EXPECT_EQ(fail->error_message, "it failed");
  EXPECT_EQ(fl_value_get_int(fail->error_details.get()), 9);

  // An explicit not-implemented answer and a call that is never answered must look the same to the
  // peer: the same reply kind and an empty envelope.
  for (const char* method : {"unknown", "silent"}) {
    SCOPED_TRACE(method);
    auto reply = peer_->call("test/echo", method, nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, PeerReply::Kind::NotImplemented);
    EXPECT_TRUE(reply->envelope.empty());
  }
}

TEST_F(MessengerTest, ChannelsWithoutAHandlerAnswerNotImplemented) {
  link();
  // There are four ways to have no handler: one never set, one set and then cleared, a channel
  // finalized while it had one, and a name no channel uses; each must still get a not-implemented
  // reply rather than none.
  g_autoptr(FlMethodChannel) bare = channel("test/bare");  // no handler
  g_autoptr(FlMethodChannel) removed = channel("test/removed");
  fl_method_channel_set_method_call_handler(removed, answer_cb, nullptr, nullptr);
  // Setting a NULL handler removes the one set on the line before.
  fl_method_channel_set_method_call_handler(removed, nullptr, nullptr, nullptr);
  {
    // This channel is released at the end of the block, and its handler must not stay registered
    // after it.
    g_autoptr(FlMethodChannel) gone = channel("test/gone");
    fl_method_channel_set_method_call_handler(gone, answer_cb, nullptr, nullptr);
  }
  for (const char* name : {"test/bare", "test/removed", "test/gone", "nobody"}) {
    SCOPED_TRACE(name);
    auto reply = peer_->call(name, "echo", nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, PeerReply::Kind::NotImplemented);
  }
}

// Holds a call that the handler left unanswered, so that the test can answer it later.
struct Deferred {
  FlMethodCall* call = nullptr;
};

void defer_cb(FlMethodChannel* channel, FlMethodCall* call, gpointer data) {
  (void)channel;
  // The extra reference keeps the call alive after the handler returns, so it is not answered when
  // the channel lets go of it.
  static_cast<Deferred*>(data)->call = FL_METHOD_CALL(g_object_ref(call));
}

TEST_F(MessengerTest, AHandlerMayAnswerLaterButOnlyOnce) {
  link();
  Deferred deferred;
  g_autoptr(FlMethodChannel) ch = channel("test/later");
  fl_method_channel_set_method_call_handler(ch, defer_cb, &deferred, nullptr);
  // send_call returns the call id at once without waiting for a reply; 0 means the call could not
  // be sent.
  uint32_t id = peer_->send_call("test/later", "wait", nullptr);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(run_until([&] { return deferred.call != nullptr; }));
  // While the call is still held, no reply may arrive within 50 ms.
  EXPECT_FALSE(peer_->wait_reply(id, std::chrono::milliseconds(50)).has_value());

  g_autoptr(FlValue) result = fl_value_new_string("done");
  EXPECT_TRUE(fl_method_call_respond_success(deferred.call, result, nullptr));
  g_autoptr(GError) error = nullptr;
  // A second answer to the same call is refused with ALREADY_RESPONDED, and nothing is sent for
  // it.
  EXPECT_FALSE(fl_method_call_respond_success(deferred.call, result, &error));
  EXPECT_TRUE(g_error_matches(error, FL_BINARY_MESSENGER_ERROR,
                              FL_BINARY_MESSENGER_ERROR_ALREADY_RESPONDED));
  // Releasing a call that has been answered must not send a second, not-implemented reply; the
  // final 50 ms wait checks this.
  g_object_unref(deferred.call);

  auto reply = peer_->wait_reply(id);
  ASSERT_TRUE(reply.has_value());
  EXPECT_STREQ(fl_value_get_string(reply->result.get()), "done");
  // Exactly one reply: nothing else is queued or arrives.
  EXPECT_FALSE(peer_->wait_reply(id, std::chrono::milliseconds(50)).has_value());
}

TEST_F(MessengerTest, AnAnswerForAnEarlierLinkIsNotSentOnTheNewOne) {
  link();
  Deferred deferred;
  g_autoptr(FlMethodChannel) ch = channel("test/later");
  fl_method_channel_set_method_call_handler(ch, defer_cb, &deferred, nullptr);
  ASSERT_NE(peer_->send_call("test/later", "wait", nullptr), 0u);
  ASSERT_TRUE(run_until([&] { return deferred.call != nullptr; }));

  DartPeer second(std::string(dir_) + "/second.sock");
  ASSERT_TRUE(second.ok());
  second.set_pump(pump);
  // Connecting while a link exists closes the earlier link first, which is why the first peer then
  // sees its socket close.
  ASSERT_TRUE(fl_binary_messenger_connect_peer(
      messenger_, second.socket_path().c_str(), nullptr, nullptr));
  ASSERT_TRUE(second.accept());
  EXPECT_TRUE(peer_->wait_closed());  // the first link was replaced

  // The call came in on the first link, so answering it now must write nothing to the second
  // socket.
  fl_method_call_respond_success(deferred.call, nullptr, nullptr);
  g_object_unref(deferred.call);
  ASSERT_TRUE(second.wait_hello().has_value());
  // The second link carries HELLO and then nothing else within 50 ms.
  EXPECT_FALSE(second.next_frame(std::chrono::milliseconds(50)).has_value());
}

// Stores the finished response where data points; the error is ignored, so a failure leaves it
// NULL and run_until times out.
void invoke_done_cb(GObject* object, GAsyncResult* result, gpointer data) {
  auto** response = static_cast<FlMethodResponse**>(data);
  *response = fl_method_channel_invoke_method_finish(FL_METHOD_CHANNEL(object),
                                                     result, nullptr);
}

TEST_F(MessengerTest, InvokeReachesThePeerWithoutAnAnswer) {
  link();
  g_autoptr(FlMethodChannel) ch = channel("app.lumivale/drop");
  g_autoptr(FlValue) text = fl_value_new_string("https://example.test/a");
  // With no callback the invoke gets no answer back, but the peer still receives it.
  fl_method_channel_invoke_method(ch, "dropped", text, nullptr, nullptr, nullptr);
  FlMethodResponse* response = nullptr;
  g_autoptr(FlValue) flag = fl_value_new_bool(true);
  // With a callback, the peer's lack of an answer comes back as a not-implemented response, which
  // is checked below.
  fl_method_channel_invoke_method(ch, "hover", flag, nullptr, invoke_done_cb,
                                  &response);

  auto first = peer_->wait_invoke();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->channel, "app.lumivale/drop");
  EXPECT_EQ(first->method, "dropped");
  EXPECT_TRUE(fl_value_equal(first->args.get(), text));
  auto second = peer_->wait_invoke("app.lumivale/drop", "hover");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(fl_value_get_bool(second->args.get()));

  ASSERT_TRUE(run_until([&] { return response != nullptr; }));
  EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(response));
  g_object_unref(response);

  // FIRST_FRAME sent after the invokes still arrives on the same link.
  fl_binary_messenger_send_first_frame(messenger_);
  EXPECT_TRUE(peer_->wait_first_frame());
}

TEST_F(MessengerTest, FramesSplitOrJoinedInAnyWayAreCutCorrectly) {
  link();
  g_autoptr(FlMethodChannel) ch = channel("test/echo");
  fl_method_channel_set_method_call_handler(ch, answer_cb, nullptr, nullptr);
  g_autoptr(GBytes) call =
      fl_method_codec_encode_method_call(codec_, "echo", nullptr, nullptr);
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(call, &size));
  peer::Bytes message(data, data + size);
  peer::Bytes one = peer::make_frame(peer::FrameType::Call,
                                     peer::call_payload(101, "test/echo", message));
  peer::Bytes two = peer::make_frame(peer::FrameType::Call,
                                     peer::call_payload(102, "test/echo", message));
  // The first frame byte by byte, its last byte joined to the whole second.
  for (size_t i = 0; i + 1 < one.size(); ++i) {
    ASSERT_TRUE(peer_->send_bytes({one[i]}));
    pump();
  }
  // rest is the last byte of frame 101 followed by all of frame 102, so a single read can finish
  // one frame and hold a whole second one.
  peer::Bytes rest = two;
  rest.insert(rest.begin(), one.back());
  ASSERT_TRUE(peer_->send_bytes(rest));
  EXPECT_TRUE(peer_->wait_reply(101).has_value());
  EXPECT_TRUE(peer_->wait_reply(102).has_value());
}

TEST_F(MessengerTest, LargeRepliesAreQueuedUntilThePeerReads) {
  link();
  g_autoptr(FlMethodChannel) ch = channel("test/echo");
  fl_method_channel_set_method_call_handler(ch, answer_cb, nullptr, nullptr);
  // 4 << 20 is 4 MiB, so the echoed reply cannot be written at once; the messenger must keep the
  // rest queued and write it as the peer reads.
  std::vector<uint8_t> big(4 << 20, 0x5a);  // well above a socket buffer
  g_autoptr(FlValue) args = fl_value_new_uint8_list(big.data(), big.size());
  auto reply = peer_->call("test/echo", "echo", args);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, PeerReply::Kind::Success);
  EXPECT_TRUE(fl_value_equal(reply->result.get(), args));
}

TEST_F(MessengerTest, MalformedCallsAreAnsweredAndTheLinkSurvives) {
  link();
  g_autoptr(FlMethodChannel) ch = channel("test/echo");
  fl_method_channel_set_method_call_handler(ch, answer_cb, nullptr, nullptr);
  // The payload is not a valid method call; the messenger still answers that id with not
  // implemented rather than leaving it unanswered.
  uint32_t id = peer_->send_raw_call("test/echo", {0x07, 0x09, 'x'});
  auto garbled = peer_->wait_reply(id);
  ASSERT_TRUE(garbled.has_value());
  EXPECT_EQ(garbled->kind, PeerReply::Kind::NotImplemented);
  // A frame of a type the shell never receives, and a call frame too short
  // for its channel name, are skipped.
  ASSERT_TRUE(peer_->send_bytes(peer::make_frame(peer::FrameType::Reply, {})));
  ASSERT_TRUE(peer_->send_bytes({2, 0, 0, 0, 3, 1}));  // CALL, id cut short
  // A normal call after the skipped frames still succeeds, which shows the frame reader stayed in
  // step.
  auto after = peer_->call("test/echo", "echo", nullptr);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->kind, PeerReply::Kind::Success);
}

TEST_F(MessengerTest, AnImpossibleFrameLengthEndsTheLink) {
  link();
  // The messenger must close the socket rather than wait for a frame of this length.
  ASSERT_TRUE(peer_->send_bytes({0xff, 0xff, 0xff, 0xff, 3}));
  EXPECT_TRUE(peer_->wait_closed());
  EXPECT_TRUE(run_until([&] { return !fl_binary_messenger_has_peer(messenger_); }));
}

TEST_F(MessengerTest, WithoutAPeerMessagesAreDropped) {
  EXPECT_FALSE(fl_binary_messenger_has_peer(messenger_));
  g_autoptr(FlMethodChannel) ch = channel("test/none");
  // With no peer, invoke and send_first_frame do nothing and report no error.
  fl_method_channel_invoke_method(ch, "x", nullptr, nullptr, nullptr, nullptr);
  fl_binary_messenger_send_first_frame(messenger_);

  g_autoptr(GError) error = nullptr;
  std::string missing = std::string(dir_) + "/missing.sock";
  // A path that nothing listens on makes the connect fail with an error set, and no link is left
  // behind.
  EXPECT_FALSE(fl_binary_messenger_connect_peer(messenger_, missing.c_str(),
                                                nullptr, &error));
  EXPECT_NE(error, nullptr);
  EXPECT_FALSE(fl_binary_messenger_has_peer(messenger_));
}

TEST_F(MessengerTest, APeerThatLeavesUnlinksTheMessenger) {
  link();
  // Destroying the peer closes its end, which the messenger sees as end-of-file.
  peer_.reset();
  EXPECT_TRUE(run_until([&] { return !fl_binary_messenger_has_peer(messenger_); }));
  g_autoptr(FlMethodChannel) ch = channel("test/late");
  // An invoke after the link is gone is dropped; the test only needs it to return.
  fl_method_channel_invoke_method(ch, "x", nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace quaystep
