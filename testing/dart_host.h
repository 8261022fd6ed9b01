// testing/dart_host.h
//
// DartHost: a stand-in for the Dart side of libquaystep_flutter.so, for
// tests, the demo and benchmarks. It opens the built library with dlopen and
// uses only its exports: it offers a post function (which queues messages
// per port, or refuses ports it is told to refuse) and an API table with
// persistent handles and a current isolate, allocates request buffers
// through the library, dispatches calls, waits for messages with a bounded
// timeout, and calls a message's external-data finaliser once the message
// has been read, as the Dart VM would when the object is collected.
//
// One DartHost at a time per process: the post function has no context
// argument, so it reaches the live host through a global. Its methods may
// be called from any thread; messages arrive on the library's threads.
#ifndef TESTING_DART_HOST_H_
#define TESTING_DART_HOST_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dart/dart_api_dl.h"

namespace quaystep::testing {

// Path of the built library (set by the build), overridable through the
// environment variable QUAYSTEP_BRIDGE_LIBRARY.
std::string bridge_library_path();
// Path of the list of exported names the library must have.
std::string bridge_exports_map_path();
// Path of the interface document in the source tree, from which Dart
// bindings are written.
std::string dart_interface_document_path();
// The fingerprint the interface document says bridge_content_hash returns
// (its "returns **N**"), which bindings carry as their constant; an error
// when the document cannot be read or states none.
std::expected<std::int32_t, std::string> documented_fingerprint();

// One message as it arrived on a port.
struct PortMessage {
  Dart_CObject_Type type = Dart_CObject_kNull;
  Dart_TypedData_Type element_type = Dart_TypedData_kInvalid;
  std::vector<std::uint8_t> bytes;       // typed data contents
  std::vector<std::int64_t> integers;    // array of integers
  bool finalizer_was_exported = false;   // callback == bridge_release_external_u8
};

// A decoded ReplyMessage.
struct Reply {
  std::uint8_t kind = 0xff;             // 0 success, 1 API error, 2 closed, 3 failure
  std::vector<std::uint8_t> payload;    // bytes after the kind
  // The payload read as one string (API error and failure texts).
  std::optional<std::string> text() const;
};
Reply decode_reply(const std::vector<std::uint8_t>& bytes);

// Little-endian argument writers, as the Dart side encodes.
void put_bool(std::vector<std::uint8_t>& out, bool value);
void put_i32(std::vector<std::uint8_t>& out, std::int32_t value);
void put_string(std::vector<std::uint8_t>& out, std::string_view text);
void put_opt_string(std::vector<std::uint8_t>& out, const std::optional<std::string>& text);
void put_opt_bool(std::vector<std::uint8_t>& out, std::optional<bool> value);

class DartHost {
 public:
  using ShutdownFn = void (*)();

  explicit DartHost(const std::string& library_path = bridge_library_path());
  ~DartHost();  // finalises unread messages; the library stays loaded
  DartHost(const DartHost&) = delete;
  DartHost& operator=(const DartHost&) = delete;

  // The library's export `name`, or nullptr.
  void* symbol(const char* name) const;
  template <class Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

  void store_post_function();       // the host's own
  void store_null_post_function();  // an empty post slot
  intptr_t init_dart_api(int major_version = 2);
  ShutdownFn create_shutdown_callback();
  std::int32_t content_hash();

  // A fresh port number; `refuse_port` makes the post function reject it.
  std::int64_t new_port();
  void refuse_port(std::int64_t port);
  // While a port is held, a post to it blocks the posting thread (a slow
  // reply); wait_held waits (bounded) until some thread is blocked there.
  void hold_port(std::int64_t port);
  bool wait_held(std::int64_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void release_port(std::int64_t port);

  // Allocates a buffer of `args.size() + slack` bytes through the library,
  // copies `args` in and dispatches with data length `data_length` (the
  // argument size when absent).
  void call(std::int32_t function, std::int64_t port, const std::vector<std::uint8_t>& args,
            std::int32_t slack = 0, std::optional<std::int32_t> data_length = std::nullopt);

  // The oldest message of `port`, waiting up to `timeout`; finalised on read.
  std::optional<PortMessage> wait_message(
      std::int64_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // wait_message decoded as a reply; nullopt on timeout or a non-byte message.
  std::optional<Reply> wait_reply(std::int64_t port,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t pending(std::int64_t port);
  std::size_t messages_posted() const;  // accepted by the post function, all ports

  // The isolate that the stand-in API reports as current on this thread.
  static void set_current_isolate(Dart_Isolate isolate);
  std::size_t live_persistent_handles() const;

 private:
  struct Queued {
    PortMessage message;
    std::uint8_t* data = nullptr;  // external data still owned by the "VM"
    void* peer = nullptr;
    Dart_HandleFinalizer callback = nullptr;
  };
  static bool post(Dart_Port port, Dart_CObject* message);
  static Dart_PersistentHandle new_persistent(Dart_Handle handle);
  static Dart_Handle from_persistent(Dart_PersistentHandle handle);
  static void delete_persistent(Dart_PersistentHandle handle);
  static Dart_Isolate current_isolate();
  void finalise(Queued& queued);

  void* library_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::int64_t, std::deque<Queued>> ports_;  // guarded by mutex_
  std::set<std::int64_t> refused_;                     // guarded by mutex_
  std::set<std::int64_t> held_;                        // guarded by mutex_
  std::set<std::int64_t> blocked_;                     // guarded by mutex_
  std::condition_variable released_;
  std::set<Dart_Handle> persistent_;                   // guarded by mutex_
  std::size_t posted_ = 0;                             // guarded by mutex_
  std::int64_t next_port_ = 1000;                      // guarded by mutex_
  void* exported_finalizer_ = nullptr;
};

}  // namespace quaystep::testing

#endif  // TESTING_DART_HOST_H_
