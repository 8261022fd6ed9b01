// Drives libquaystep_flutter.so through its exports only, as the Dart side
// does, with the stand-in host of testing/dart_host.h.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/dart_host.h"

namespace quaystep {
namespace {

using testing::DartHost;
using testing::Reply;
using Bytes = std::vector<std::uint8_t>;

// These numbers must match the FUNCTION_TABLE entries; calls are made only by number.
constexpr std::int32_t kCheckAndDownloadWithProgress = 1;
constexpr std::int32_t kCurrentVersion = 2;
constexpr std::int32_t kInitApp = 4;
constexpr std::int32_t kInitQuaystep = 5;
constexpr std::int32_t kIsUpdateAvailable = 6;

// The API error text a function returns before init_quaystep has succeeded in this process.
constexpr const char kNotInitialized[] =
    "Quaystep not initialized. Call initializeQuaystep() first.";
// Printed to standard output when a reply cannot be posted; the tests compare captured output with
// it exactly.
constexpr const char kPostWarning[] =
    "Fail to post message to Dart. (If happen during Flutter hot restart, this may not be a "
    "problem.)\n";

// Sends this process's standard output to a file for the object's life.
class StdoutCapture {
 public:
  // Flushing first keeps earlier buffered output out of the file. mkstemp makes a unique file, dup
  // keeps the real standard output, and dup2 points descriptor 1 at the file.
  StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/quaystep-stdout-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  // Flushes first so text still buffered lands in the capture file, then restores descriptor 1 and
  // removes the file.
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Reopens the file on each call, so it returns everything that has reached the descriptor so
  // far.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Waits (bounded) until the captured text is `expected`.
  bool wait_for(const std::string& expected) const {
    // Polls for up to ten seconds, because warnings for worker replies are written from another
    // thread after the call has returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text() != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// The progress sink travels as a string argument that holds the stream's port number; callers
// append the remaining arguments.
Bytes progress_args(std::string_view port_text) {
  Bytes args;
  testing::put_string(args, port_text);
  return args;
}

class BridgeLibrary : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test, which suits a library
  // that runs worker threads. Unsetting QUAYSTEP_BACKTRACE starts each test without the variable
  // set, and the host's post function is installed again.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::unsetenv("QUAYSTEP_BACKTRACE");
    host_.store_post_function();
  }

  // `slack` adds unused bytes after the data, and `data_length` overrides the length reported to
  // the library. A missing reply is recorded as a failure and yields an empty Reply, so later
  // checks report instead of crashing.
  Reply call_and_wait(std::int32_t function, const Bytes& args, std::int32_t slack = 0,
                      std::optional<std::int32_t> data_length = std::nullopt) {
    const std::int64_t port = host_.new_port();
    host_.call(function, port, args, slack, data_length);
    std::optional<Reply> reply = host_.wait_reply(port);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Reply{});
  }

  DartHost host_;
};

TEST_F(BridgeLibrary, ExportsExactlyTheTable) {
  std::set<std::string> expected;
  std::ifstream map(testing::bridge_exports_map_path());
  for (std::string line; std::getline(map, line);) {
    // A symbol line in the export map ends with ';' and has no ':', '*' or '}'. For example, "
    // bridge_dispatch;" yields "bridge_dispatch".
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.back() != ';' || line.find(':') != std::string::npos ||
        line.find('*') != std::string::npos || line.find('}') != std::string::npos) {
      continue;
    }
    expected.insert(line.substr(start, line.size() - start - 1));
  }
  // 25 is the count of names declared in bridge/exports.h: four setup calls, three buffer calls,
  // five dispatch and free calls, three opaque calls and ten finalisers.
  ASSERT_EQ(expected.size(), 25u);

  // Each line from nm is address, type and name. Type "T" means a defined function in the text
  // section.
  const std::string command = "nm -D --defined-only " + testing::bridge_library_path();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  std::map<std::string, std::string> address_of;
  char address[64], type[8], name[256];
  while (std::fscanf(pipe, "%63s %7s %255s", address, type, name) == 3) {
    exported.insert(name);
    address_of[name] = address;
    EXPECT_STREQ(type, "T") << name;
  }
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(exported, expected);
  // The finaliser family is one function under many names.
  for (const char* alias : {"bridge_release_external_i8", "bridge_release_external_u16",
                            "bridge_release_external_f64"}) {
    // Equal addresses show that the widths are aliases of one function, not copies.
    EXPECT_EQ(address_of[alias], address_of["bridge_release_external_u8"]) << alias;
  }
}

// The Dart side compares the hash with the constant its bindings carry,
// which is written from the interface document.
TEST_F(BridgeLibrary, ContentHashIsTheDocumentedFingerprint) {
  // Calling twice shows the hash is constant. The documented value is read from the interface
  // document, independent of the library.
  const std::expected<std::int32_t, std::string> documented = testing::documented_fingerprint();
  ASSERT_TRUE(documented) << documented.error();
  const std::int32_t first = host_.content_hash();
  EXPECT_EQ(first, *documented);
  EXPECT_EQ(host_.content_hash(), first);
}

TEST_F(BridgeLibrary, RequestBuffers) {
  auto buffer_new = host_.function<std::uint8_t* (*)(std::int32_t)>("bridge_buffer_new");
  auto resize = host_.function<std::uint8_t* (*)(std::uint8_t*, std::int32_t, std::int32_t)>(
      "bridge_buffer_resize");
  auto buffer_free = host_.function<void (*)(std::uint8_t*, std::int32_t)>("bridge_buffer_free");

  // Even a zero-length buffer comes back non-null, and it must be freed with length 0 so the
  // placeholder is left alone.
  std::uint8_t* empty = buffer_new(0);
  EXPECT_NE(empty, nullptr);
  buffer_free(empty, 0);

  std::uint8_t* buffer = buffer_new(4);
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
  std::memcpy(buffer, "abcd", 4);
  // The resize from 4 to 10 keeps "abcd" and zeroes the six new bytes. The resize from 10 to 2
  // keeps the first two bytes.
  buffer = resize(buffer, 4, 10);
  EXPECT_EQ(std::memcmp(buffer, "abcd\0\0\0\0\0\0", 10), 0);
  buffer = resize(buffer, 10, 2);
  EXPECT_EQ(std::memcmp(buffer, "ab", 2), 0);
  buffer_free(buffer, 2);
}

// A reply arrives as external Uint8 typed data, whose finaliser is one of the library's exported
// release functions.
TEST_F(BridgeLibrary, ReplyIsExternalBytesFreedByTheExportedFinaliser) {
  const std::int64_t port = host_.new_port();
  host_.call(kCurrentVersion, port, {});
  std::optional<testing::PortMessage> message = host_.wait_message(port);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, Dart_CObject_kExternalTypedData);
  EXPECT_EQ(message->element_type, Dart_TypedData_kUint8);
  EXPECT_TRUE(message->finalizer_was_exported);
}

// Reply kind bytes as these tests use them: 0 is a success (init_quaystep, init_app), 2 closes a
// stream and carries no payload.
constexpr std::uint8_t kApiError = 1;
constexpr std::uint8_t kFailure = 3;

// Argument encodings and the reply each gets before configuration: one
// that decodes reaches the function, which answers with an API error; the
// others fail the call before the function runs, naming the problem.
struct ArgumentCase {
  const char* name;
  std::int32_t function;
  Bytes args;
  std::int32_t slack;
  std::optional<std::int32_t> data_length;
  std::uint8_t kind;
  ::testing::Matcher<std::string> text;
};

TEST_F(BridgeLibrary, EachArgumentEncodingGetsItsReply) {
  using ::testing::Eq;
  using ::testing::HasSubstr;
  // Optionals use a presence byte and strings a little-endian int32 length. So {0x01, FF FF FF FF}
  // is a present channel of length -1, read as empty. In "truncated optional", a length of 3 is
  // followed by only one byte. current_version takes no arguments, so one byte of data fails with
  // "end at 0". With data length 3 but two bytes decoded, the call fails with "end at 2".
  const ArgumentCase calls[] = {
      {"no arguments", kCurrentVersion, {}, 0, std::nullopt, kApiError, Eq(kNotInitialized)},
      {"bytes after the data length are ignored", kCurrentVersion, {}, 3, std::nullopt,
       kApiError, Eq(kNotInitialized)},
      // channel present with length -1, then an absent allow_downgrade.
      {"length -1 is an empty string", kIsUpdateAvailable, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       0, std::nullopt, kApiError, Eq(kNotInitialized)},
      {"one extra byte of data", kCurrentVersion, {0x00}, 0, std::nullopt, kFailure,
       HasSubstr("end at 0")},
      {"truncated optional", kIsUpdateAvailable, {0x01, 3, 0, 0, 0, 'a'}, 0, std::nullopt,
       kFailure, HasSubstr("unexpected end")},
      {"data length says more than was read", kIsUpdateAvailable, {0x00, 0x00}, 1, 3, kFailure,
       HasSubstr("end at 2")},
      {"invalid UTF-8 channel", kIsUpdateAvailable, {0x01, 1, 0, 0, 0, 0xFF, 0x00}, 0,
       std::nullopt, kFailure, HasSubstr("UTF-8")},
      {"config without bytes", kInitQuaystep, {}, 0, std::nullopt, kFailure,
       HasSubstr("unexpected end")},
  };
  for (const ArgumentCase& c : calls) {
    SCOPED_TRACE(c.name);
    const Reply reply = call_and_wait(c.function, c.args, c.slack, c.data_length);
    EXPECT_EQ(reply.kind, c.kind);
    ASSERT_TRUE(reply.text().has_value());
    EXPECT_THAT(*reply.text(), c.text);
  }
}

// The sink decodes before the channel, which claims 9 bytes but has one. The decoded sink is
// closed with kind 2 and an empty payload, and the call gets a Failure.
TEST_F(BridgeLibrary, SinkDecodedBeforeAProblemClosesItsStream) {
  const std::int64_t stream = host_.new_port();
  Bytes args = progress_args(std::to_string(stream));
  args.insert(args.end(), {0x01, 9, 0, 0, 0, 'x'});  // channel cut short
  const std::int64_t port = host_.new_port();
  host_.call(kCheckAndDownloadWithProgress, port, args);
  std::optional<Reply> closed = host_.wait_reply(stream);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, 2);
  EXPECT_TRUE(closed->payload.empty());
  std::optional<Reply> reply = host_.wait_reply(port);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 3);
}

// The empty string, a bare '+', a trailing space, a number too large and a hex form all fail. A
// '+' followed by digits is accepted, as the next test shows.
TEST_F(BridgeLibrary, BadSinkStringsFail) {
  for (const char* text : {"", "+", "5 ", "99999999999999999999", "0x5"}) {
    SCOPED_TRACE(text);
    Bytes args = progress_args(text);
    args.insert(args.end(), {0x00, 0x00});
    const Reply reply = call_and_wait(kCheckAndDownloadWithProgress, args);
    EXPECT_EQ(reply.kind, 3);
  }
}

// The arguments are an absent channel, then a present allow_downgrade of 0x01. The function
// answers with an API error, and the sink it was given is still closed.
TEST_F(BridgeLibrary, ValidSinkIsClosedWhenTheFunctionGivesItUp) {
  const std::int64_t stream = host_.new_port();
  Bytes args = progress_args("+" + std::to_string(stream));
  args.insert(args.end(), {0x00, 0x01, 0x01});
  const Reply reply = call_and_wait(kCheckAndDownloadWithProgress, args);
  EXPECT_EQ(reply.kind, 1);
  std::optional<Reply> closed = host_.wait_reply(stream);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, 2);
}

// The URL must match byte for byte: a different channel is accepted, but dropping the trailing
// slash is rejected. A success carries an empty payload.
TEST_F(BridgeLibrary, InitQuaystepKeepsTheFirstUrl) {
  auto config = [](std::string url, std::optional<std::string> channel) {
    Bytes args;
    testing::put_string(args, url);
    testing::put_opt_string(args, channel);
    testing::put_bool(args, false);
    return args;
  };
  EXPECT_EQ(call_and_wait(kInitQuaystep, config("https://u.example/", "beta")).kind, 0);
  EXPECT_EQ(call_and_wait(kInitQuaystep, config("https://u.example/", "stable")).kind, 0);
  const Reply other = call_and_wait(kInitQuaystep, config("https://u.example", std::nullopt));
  EXPECT_EQ(other.kind, 1);
  EXPECT_EQ(other.text(), "Quaystep is already initialized with a different URL");
  EXPECT_EQ(call_and_wait(kInitQuaystep, config("https://u.example/", std::nullopt)).payload,
            Bytes{});
}

// {0x07} is one byte too many for current_version, which gives a decoding Failure. Before init_app
// it has no backtrace. init_app sets QUAYSTEP_BACKTRACE to "1", and afterwards both Failures and
// API errors end with "\n\nStack backtrace:\n" and frames.
TEST_F(BridgeLibrary, InitAppSwitchesBacktracesOn) {
  const Reply before = call_and_wait(kCurrentVersion, {0x07});
  ASSERT_EQ(before.kind, 3);
  EXPECT_EQ(before.text()->find("Stack backtrace:"), std::string::npos);

  const Reply init = call_and_wait(kInitApp, {});
  EXPECT_EQ(init.kind, 0);
  EXPECT_EQ(init.payload, Bytes{});
  EXPECT_STREQ(std::getenv("QUAYSTEP_BACKTRACE"), "1");

  const Reply failure = call_and_wait(kCurrentVersion, {0x07});
  ASSERT_EQ(failure.kind, 3);
  EXPECT_NE(failure.text()->find("\n\nStack backtrace:\n"), std::string::npos);
  EXPECT_NE(failure.text()->find("quaystep::"), std::string::npos) << *failure.text();

  const Reply error = call_and_wait(kIsUpdateAvailable, {0x00, 0x00});
  ASSERT_EQ(error.kind, 1);
  // The message (which depends on earlier calls in this process), then the frames.
  EXPECT_NE(error.text()->find("\n\nStack backtrace:\n"), std::string::npos) << *error.text();
}

// With no post function, a decoding failure prints its warning before the call returns, so it is
// checked at once. A worker reply prints later, so the test waits for it. Dropped replies are
// never delivered, even after the post function returns.
TEST_F(BridgeLibrary, EmptyPostSlotDropsTheReplyWithOneWarning) {
  StdoutCapture out;
  host_.store_null_post_function();
  // Decoding failures are answered from the calling thread, before dispatch returns.
  const std::int64_t port = host_.new_port();
  host_.call(kCurrentVersion, port, {0x01});
  EXPECT_EQ(out.text(), kPostWarning);
  // Worker replies go the same way.
  host_.call(kCurrentVersion, port, {});
  EXPECT_TRUE(out.wait_for(std::string(kPostWarning) + kPostWarning)) << out.text();
  host_.store_post_function();
  EXPECT_EQ(call_and_wait(kCurrentVersion, {}).kind, 1);
  EXPECT_EQ(host_.pending(port), 0u);
}

TEST_F(BridgeLibrary, RefusedPortGetsTheWarning) {
  StdoutCapture out;
  const std::int64_t port = host_.new_port();
  host_.refuse_port(port);
  host_.call(kCurrentVersion, port, {});
  EXPECT_TRUE(out.wait_for(kPostWarning)) << out.text();
  EXPECT_EQ(host_.pending(port), 0u);
}

// Closing the sink from the calling thread prints the warning at once, and the call still gets a
// Failure reply.
TEST_F(BridgeLibrary, RefusedStreamItemsAreSilent) {
  StdoutCapture out;
  const std::int64_t stream = host_.new_port();
  host_.refuse_port(stream);
  Bytes args = progress_args(std::to_string(stream));
  args.push_back(0x05);  // truncated: the sink closes at once, from this thread
  const std::int64_t port = host_.new_port();
  host_.call(kCheckAndDownloadWithProgress, port, args);
  // The closing message is not a stream item: it warns like a reply.
  EXPECT_EQ(out.text(), kPostWarning);
  EXPECT_EQ(host_.wait_reply(port)->kind, 3);
}

// After the second shutdown, a decoding failure answered on the calling thread posts nothing and
// prints nothing. Storing the post function again restores delivery.
TEST_F(BridgeLibrary, LastIsolateShutdownStopsDelivery) {
  DartHost::ShutdownFn first = host_.create_shutdown_callback();
  DartHost::ShutdownFn second = host_.create_shutdown_callback();
  ASSERT_NE(first, nullptr);
  first();
  EXPECT_EQ(call_and_wait(kCurrentVersion, {}).kind, 1);

  second();
  StdoutCapture out;
  // Answered from this thread: when dispatch returns, the stub has taken it.
  const std::size_t posted = host_.messages_posted();
  const std::int64_t port = host_.new_port();
  host_.call(kCurrentVersion, port, {0x01});
  EXPECT_EQ(host_.messages_posted(), posted);
  EXPECT_EQ(out.text(), "");

  host_.store_post_function();
  EXPECT_EQ(call_and_wait(kCurrentVersion, {}).kind, 1);
  EXPECT_EQ(host_.pending(port), 0u);
}

// Even with one processor: the pool starts a worker for the fast call.
TEST_F(BridgeLibrary, SlowReplyDoesNotHoldBackAFastOne) {
  // hold_port blocks the first worker inside its post. The fast reply must then come from another
  // worker while the slow one is still undelivered.
  const Bytes no_overrides = {0x00, 0x00};
  const std::int64_t slow = host_.new_port();
  const std::int64_t fast = host_.new_port();
  host_.hold_port(slow);  // the first call's worker blocks while posting
  host_.call(kIsUpdateAvailable, slow, no_overrides);
  ASSERT_TRUE(host_.wait_held(slow));
  host_.call(kIsUpdateAvailable, fast, no_overrides);
  EXPECT_TRUE(host_.wait_reply(fast).has_value());
  EXPECT_EQ(host_.pending(slow), 0u);
  host_.release_port(slow);
  EXPECT_TRUE(host_.wait_reply(slow).has_value());
}

// Sixty-four held calls exceed the pool's limit of 16 workers. current_version and init_app still
// answer because they run on the quick lane; 0xff is not a kind any reply has, so any reply
// passes.
TEST_F(BridgeLibrary, CallsWithoutNetworkAnswerWhileEveryWorkerIsHeld) {
  // More held calls than the pool has workers: each worker takes one and
  // blocks, the rest queue behind them.
  constexpr int kHeldCalls = 64;
  std::vector<std::int64_t> held;
  for (int i = 0; i < kHeldCalls; ++i) {
    held.push_back(host_.new_port());
    host_.hold_port(held.back());
    host_.call(kIsUpdateAvailable, held.back(), {0x00, 0x00});
  }
  ASSERT_TRUE(host_.wait_held(held.front()));
  for (const std::int32_t function : {kCurrentVersion, kInitApp}) {
    SCOPED_TRACE(function);
    EXPECT_NE(call_and_wait(function, {}).kind, 0xff);  // any reply
  }
  for (const std::int64_t port : held) host_.release_port(port);
  for (const std::int64_t port : held) EXPECT_TRUE(host_.wait_reply(port).has_value());
}

// Neither call id has a waiting call, so both outputs are freed and nothing is posted. Length 0
// covers the placeholder buffer.
TEST_F(BridgeLibrary, CallbackOutputIsFreed) {
  auto deliver = host_.function<void (*)(std::int32_t, std::uint8_t*, std::int32_t,
                                         std::int32_t)>("bridge_deliver_callback_output");
  auto buffer_new = host_.function<std::uint8_t* (*)(std::int32_t)>("bridge_buffer_new");
  deliver(7, buffer_new(16), 16, 3);  // a leak here fails the sanitizer build
  deliver(8, buffer_new(0), 0, 0);
  EXPECT_EQ(host_.messages_posted(), 0u);
}

// The test expects -1 from init_dart_api(3) and 0 from the default. The box holds one persistent
// handle until to_dart returns the same handle and drops it.
TEST_F(BridgeLibrary, OpaqueBoxOnItsIsolate) {
  ASSERT_EQ(host_.init_dart_api(3), -1);
  ASSERT_EQ(host_.init_dart_api(), 0);
  auto from_dart =
      host_.function<const void* (*)(Dart_Handle, std::int64_t)>("bridge_opaque_from_dart");
  auto to_dart = host_.function<Dart_Handle (*)(const void*)>("bridge_opaque_to_dart");
  int isolate = 0, object = 0;
  DartHost::set_current_isolate(reinterpret_cast<Dart_Isolate>(&isolate));
  auto* handle = reinterpret_cast<Dart_Handle>(&object);
  const void* box = from_dart(handle, host_.new_port());
  EXPECT_EQ(host_.live_persistent_handles(), 1u);
  EXPECT_EQ(to_dart(box), handle);
  // The last reference went on the creating isolate: deleted at once.
  EXPECT_EQ(host_.live_persistent_handles(), 0u);
}

using BridgeLibraryDeathTest = BridgeLibrary;

// Numbers 0 and 10 fall outside the table's 1 to 9. In the re-executed process, init_dart_api has
// not run, so bridge_opaque_from_dart stops with the uninitialised message.
TEST_F(BridgeLibraryDeathTest, ContractViolationsStopTheProcess) {
  auto dispatch_sync = host_.function<void (*)(std::int32_t, std::uint8_t*, std::int32_t,
                                               std::int32_t)>("bridge_dispatch_sync");
  auto buffer_new = host_.function<std::uint8_t* (*)(std::int32_t)>("bridge_buffer_new");
  auto from_dart =
      host_.function<const void* (*)(Dart_Handle, std::int64_t)>("bridge_opaque_from_dart");
  EXPECT_DEATH(host_.call(0, 1, {}), "internal error: entered unreachable code");
  EXPECT_DEATH(host_.call(10, 1, {}), "internal error: entered unreachable code");
  EXPECT_DEATH(dispatch_sync(kCurrentVersion, nullptr, 0, 0),
               "internal error: entered unreachable code");
  EXPECT_DEATH(buffer_new(-1), "negative buffer length");
  EXPECT_DEATH(host_.call(kCurrentVersion, 1, {}, 0, -1), "negative");
  EXPECT_DEATH(from_dart(nullptr, 1), "dart_api_dl has not been initialized");
}

// Only the child process of the death test dies. The parent can still unbox on the creating
// isolate and gets the original handle back.
TEST_F(BridgeLibraryDeathTest, BoxOnAnotherIsolate) {
  ASSERT_EQ(host_.init_dart_api(), 0);
  auto from_dart =
      host_.function<const void* (*)(Dart_Handle, std::int64_t)>("bridge_opaque_from_dart");
  auto to_dart = host_.function<Dart_Handle (*)(const void*)>("bridge_opaque_to_dart");
  int first = 0, second = 0, object = 0;
  DartHost::set_current_isolate(reinterpret_cast<Dart_Isolate>(&first));
  const void* box = from_dart(reinterpret_cast<Dart_Handle>(&object), 1);
  DartHost::set_current_isolate(reinterpret_cast<Dart_Isolate>(&second));
  EXPECT_DEATH(to_dart(box), "must be used on the isolate where it was created");
  DartHost::set_current_isolate(reinterpret_cast<Dart_Isolate>(&first));
  EXPECT_EQ(to_dart(box), reinterpret_cast<Dart_Handle>(&object));
}

}  // namespace
}  // namespace quaystep
