/*
 * Exercises posting with a recording post function installed for each test. Progress sinks post
 * one message per add and a final one when the last copy is destroyed. Failed posts warn through
 * the log only for replies. An opaque box released on a thread outside its isolate reaches its
 * drop port and is then deleted by opaque_record_drop. The recorder copies each message under a
 * mutex, so tests read them back in order.
 */
#include "bridge/post.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "bridge/opaque.h"
#include "bridge/progress_sink.h"
#include "testing/log_capture.h"

namespace quaystep {
namespace {

// What the stand-in VM below received, in order.
struct Posted {
  std::int64_t port;
  Dart_CObject_Type type;
  std::vector<std::uint8_t> bytes;
  std::vector<std::int64_t> integers;
};
std::mutex g_mutex;
std::vector<Posted> g_posted;
bool g_refuse = false;

// Copies the message and, for external data, finalises it at once.
bool record_post(Dart_Port port, Dart_CObject* object) {
  // Refusing before touching the object leaves its bytes with the poster, whose failure path must
  // free them.
  std::lock_guard lock(g_mutex);
  if (g_refuse) return false;
  Posted posted{port, object->type, {}, {}};
  if (object->type == Dart_CObject_kExternalTypedData) {
    auto& data = object->value.as_external_typed_data;
    posted.bytes.assign(data.data, data.data + data.length);
    // Finalising at once frees the peer as the VM eventually would, so only the copy above
    // remains.
    data.callback(nullptr, data.peer);
  } else if (object->type == Dart_CObject_kArray) {
    for (intptr_t i = 0; i < object->value.as_array.length; ++i) {
      const Dart_CObject* element = object->value.as_array.values[i];
      // Drop-port arrays mix an int32 tag and an int64 address; both are widened into one list.
      posted.integers.push_back(element->type == Dart_CObject_kInt32 ? element->value.as_int32
                                                                     : element->value.as_int64);
    }
  }
  g_posted.push_back(std::move(posted));
  return true;
}

class Posting : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_mutex);
    g_posted.clear();
    g_refuse = false;
    store_post_function(record_post);
  }
  // An empty slot keeps later code from posting into the recorder.
  void TearDown() override { store_post_function(nullptr); }
  std::vector<Posted> posted() {
    std::lock_guard lock(g_mutex);
    return g_posted;
  }
};

TEST_F(Posting, SinkClosesOnceWhenTheLastCopyGoes) {
  {
    ProgressSink sink(42);
    ProgressSink copy = sink;
    sink.add(7);
    sink.release();
    // Releasing `sink` only dropped its reference; the add(7) message is the only one so far.
    EXPECT_EQ(posted().size(), 1u);  // still held by `copy`
    copy.add(100);
  }
  const std::vector<Posted> messages = posted();
  ASSERT_EQ(messages.size(), 3u);
  // Each add posts 0x00, the value as one byte (7, then 100 = 0x64) and 0x00; the lone 0x02 comes
  // from the last copy leaving scope.
  EXPECT_EQ(messages[0].bytes, (std::vector<std::uint8_t>{0x00, 0x07, 0x00}));
  EXPECT_EQ(messages[1].bytes, (std::vector<std::uint8_t>{0x00, 0x64, 0x00}));
  EXPECT_EQ(messages[2].bytes, (std::vector<std::uint8_t>{0x02}));
  for (const Posted& message : messages) EXPECT_EQ(message.port, 42);
}

TEST_F(Posting, WarningGoesThroughTheLogWhenASinkListens) {
  testing::LogCapture log(log::Level::Warn);
  {
    std::lock_guard lock(g_mutex);
    g_refuse = true;
  }
  // A refused stream item writes nothing; the two replies below fail once by refusal and once
  // through the empty slot, and each writes the warning.
  post_stream_item(5, reply_stream_item(1));  // silent
  EXPECT_TRUE(log.messages().empty());
  post_reply(5, reply_success());
  store_post_function(nullptr);
  post_reply(5, reply_success());
  EXPECT_EQ(log.messages("quaystep::bridge"),
            (std::vector<std::string>{kPostWarning, kPostWarning}));
}

// The stand-in API table: persistent handles are the objects themselves,
// the current isolate is per thread.
thread_local Dart_Isolate t_isolate = nullptr;
std::vector<Dart_PersistentHandle> g_deleted;
// Persistent handles are the object addresses themselves, so deletions can be compared with
// &object.
Dart_PersistentHandle new_persistent(Dart_Handle handle) {
  return reinterpret_cast<Dart_PersistentHandle>(handle);
}
void delete_persistent(Dart_PersistentHandle handle) { g_deleted.push_back(handle); }
Dart_Isolate current_isolate() { return t_isolate; }

TEST_F(Posting, BoxReleasedOffItsIsolateTravelsToTheDropPort) {
  const DartApiEntry entries[] = {
      {"Dart_NewPersistentHandle", reinterpret_cast<void (*)()>(&new_persistent)},
      {"Dart_DeletePersistentHandle", reinterpret_cast<void (*)()>(&delete_persistent)},
      {"Dart_CurrentIsolate", reinterpret_cast<void (*)()>(&current_isolate)},
      {nullptr, nullptr},
  };
  DartApi api{2, 0, entries};
  ASSERT_EQ(Dart_InitializeApiDL(&api), 0);
  int isolate = 0, object = 0;
  // Only this thread is on the box's isolate; the thread below sees null and must take the
  // drop-port path.
  t_isolate = reinterpret_cast<Dart_Isolate>(&isolate);
  OpaqueBox* box = opaque_box_new(reinterpret_cast<Dart_Handle>(&object), 77);
  std::thread elsewhere([box] { opaque_box_release(box); });  // no isolate on that thread
  elsewhere.join();
  EXPECT_TRUE(g_deleted.empty());

  const std::vector<Posted> messages = posted();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].port, 77);
  EXPECT_EQ(messages[0].type, Dart_CObject_kArray);
  ASSERT_EQ(messages[0].integers.size(), 2u);
  EXPECT_EQ(messages[0].integers[0], 0);
  // Back on the creating isolate, the posted address is handed over as the Dart side would, and
  // the handle is deleted here.
  opaque_record_drop(reinterpret_cast<void*>(messages[0].integers[1]));
  ASSERT_EQ(g_deleted.size(), 1u);
  EXPECT_EQ(g_deleted[0], reinterpret_cast<Dart_PersistentHandle>(&object));
}

}  // namespace
}  // namespace quaystep
