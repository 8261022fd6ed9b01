// bridge/dispatch.h
//
// Running calls: BridgeHandler is the process-wide dispatch state (the
// worker pool, the quick lane and the callback table), made on first use and
// never destroyed. dispatch_call decodes a call's arguments on the calling
// thread and queues the function; a worker runs it and posts the reply. Both
// stages run under a failure guard, so a failure becomes a Failure reply
// and never leaves the bridge. Every function here may be called from any
// thread at any time.
//
// A silent server holds a worker until the download's stall limit, minutes
// later, so the pool starts more workers (up to 16) while all of its
// workers are busy: a call never queues behind stalled transfers unless 16
// of them are running. Calls that need no network (current_version,
// init_quaystep, init_app) run on the quick lane, a worker of their own, so
// that they answer at once even then. Calls start in the order they were
// queued; replies come in the order the calls finish.
#ifndef BRIDGE_DISPATCH_H_
#define BRIDGE_DISPATCH_H_

#include <cstdint>
#include <future>
#include <mutex>
#include <unordered_map>

#include "bridge/worker_pool.h"

namespace quaystep {

// A request buffer handed over by the Dart side; frees it when destroyed.
class OwnedBuffer {
 public:
  OwnedBuffer(std::uint8_t* buffer, std::int32_t buffer_length, std::int32_t data_length);
  OwnedBuffer(OwnedBuffer&& other) noexcept;
  OwnedBuffer& operator=(OwnedBuffer&&) = delete;
  ~OwnedBuffer();
  std::uint8_t* data() const { return buffer_; }
  std::int32_t buffer_length() const { return buffer_length_; }
  std::int32_t data_length() const { return data_length_; }

 private:
  std::uint8_t* buffer_;
  std::int32_t buffer_length_;
  std::int32_t data_length_;
};

class BridgeHandler {
 public:
  static BridgeHandler& instance();

  WorkerPool& pool() { return pool_; }
  WorkerPool& quick_lane() { return quick_lane_; }

  // Registers a call waiting for the output of Dart callback `call_id`.
  std::future<OwnedBuffer> expect_callback(std::int32_t call_id);
  // Hands `output` to the waiting call, or frees it when none waits.
  void deliver_callback_output(std::int32_t call_id, OwnedBuffer output);

 private:
  BridgeHandler();
  WorkerPool pool_;
  WorkerPool quick_lane_;
  std::mutex callbacks_mutex_;
  std::unordered_map<std::int32_t, std::promise<OwnedBuffer>> callbacks_;  // by call id
};

// Starts function `function` with the arguments in `buffer`, answering on
// `port`. Takes ownership of the buffer. An unknown number is an internal
// error.
void dispatch_call(std::int32_t function, std::int64_t port, std::uint8_t* buffer,
                   std::int32_t buffer_length, std::int32_t data_length);

}  // namespace quaystep

#endif  // BRIDGE_DISPATCH_H_
