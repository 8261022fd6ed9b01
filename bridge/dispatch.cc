#include "bridge/dispatch.h"

#include <cstdlib>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bridge/diagnostics.h"
#include "bridge/function_table.h"
#include "bridge/internal_error.h"
#include "bridge/post.h"
#include "bridge/processors.h"
#include "bridge/wire.h"

namespace quaystep {

// ---- OwnedBuffer ----

OwnedBuffer::OwnedBuffer(std::uint8_t* buffer, std::int32_t buffer_length,
                         std::int32_t data_length)
    : buffer_(buffer), buffer_length_(buffer_length), data_length_(data_length) {
  if (buffer_length < 0 || data_length < 0) internal_error("negative request buffer length");
}

OwnedBuffer::OwnedBuffer(OwnedBuffer&& other) noexcept
    : buffer_(other.buffer_), buffer_length_(other.buffer_length_),
      data_length_(other.data_length_) {
  other.buffer_ = nullptr;
  other.buffer_length_ = other.data_length_ = 0;
}

OwnedBuffer::~OwnedBuffer() {
  if (buffer_length_ != 0) std::free(buffer_);
}

// ---- BridgeHandler ----

// The pool keeps one worker per usable processor and grows to this many
// while its workers wait on servers (a machine with more processors keeps
// them all). Each waiting worker is an idle thread and one connection, so
// the bound is generous for an application's handful of calls and still
// small next to the process's limits.
constexpr unsigned kMaxPoolThreads = 16;
// One worker: its calls read a file or two and never wait on anything that
// another call can hold for long.
constexpr unsigned kQuickLaneThreads = 1;

BridgeHandler::BridgeHandler()
    : pool_(WorkerPool::Limits{.threads = usable_processors(), .max_threads = kMaxPoolThreads}),
      quick_lane_(kQuickLaneThreads) {}

BridgeHandler& BridgeHandler::instance() {
  // Never destroyed: workers may still be running when the process exits.
  static BridgeHandler* const handler = new BridgeHandler();
  return *handler;
}

std::future<OwnedBuffer> BridgeHandler::expect_callback(std::int32_t call_id) {
  std::lock_guard lock(callbacks_mutex_);
  return callbacks_[call_id].get_future();
}

void BridgeHandler::deliver_callback_output(std::int32_t call_id, OwnedBuffer output) {
  std::optional<std::promise<OwnedBuffer>> waiting;
  {
    std::lock_guard lock(callbacks_mutex_);
    auto entry = callbacks_.find(call_id);
    if (entry != callbacks_.end()) {
      waiting = std::move(entry->second);
      callbacks_.erase(entry);
    }
  }
  if (waiting) waiting->set_value(std::move(output));
  // Otherwise `output` frees the buffer as it goes out of scope.
}

// ---- dispatch ----

namespace {

// Reads the arguments in order, stopping at the first problem; values read
// before it are destroyed with the partial tuple.
template <class... Args, std::size_t... I>
DecodeResult<std::tuple<Args...>> decode_arguments(WireDecoder& in, std::tuple<Args...>*,
                                                   std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> slots;
  std::optional<DecodeError> problem;
  [[maybe_unused]] auto read_one = [&](auto& slot, auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    auto value = WireType<T>::read(in);
    if (!value) {
      problem = std::move(value.error());
      return false;
    }
    slot.emplace(std::move(*value));
    return true;
  };
  (void)(read_one(std::get<I>(slots), static_cast<Args*>(nullptr)) && ...);
  if (problem) return std::unexpected(std::move(*problem));
  return std::tuple<Args...>(std::move(*std::get<I>(slots))...);
}

template <auto Function, auto Other>
constexpr bool is_function() {
  if constexpr (std::is_same_v<decltype(Function), decltype(Other)>) {
    return Function == Other;
  } else {
    return false;
  }
}

// The calls that never touch the network. (init_app with a downloaded update
// pending starts the updater and ends the process; that waits at most a
// second for transfers to give up.)
template <auto Function>
constexpr bool kNeedsNoNetwork = is_function<Function, &api::current_version>() ||
                                 is_function<Function, &api::init_quaystep>() ||
                                 is_function<Function, &api::init_app>();

template <class T>
WireBytes encode_result(ApiResult<T>& result) {
  if (!result) return reply_api_error(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return reply_success();
  } else {
    WireEncoder out(ReplyKind::Success);
    WireType<T>::write(out, *result);
    return out.take();
  }
}

// Templated on the function alone, so backtraces name it plainly.
template <auto Function>
void dispatch_entry(std::int64_t port, std::uint8_t* buffer, std::int32_t buffer_length,
                    std::int32_t data_length) {
  using Signature = FunctionSignature<decltype(Function)>;
  using Arguments = typename Signature::Arguments;
  std::optional<Arguments> arguments;
  WireDecoder decoder(buffer, buffer_length, data_length);
  std::optional<std::string> failure = guard_failure([&] {
    auto decoded = decode_arguments(decoder, static_cast<Arguments*>(nullptr),
                                    std::make_index_sequence<Signature::kArity>());
    auto finished = decoder.finish();
    if (!decoded) raise_failure("cannot decode the arguments: " + decoded.error().message);
    if (!finished) raise_failure("cannot decode the arguments: " + finished.error().message);
    arguments.emplace(std::move(*decoded));
  });
  if (failure) {
    post_reply(port, reply_failure(*failure));
    return;
  }
  BridgeHandler& handler = BridgeHandler::instance();
  WorkerPool& workers = kNeedsNoNetwork<Function> ? handler.quick_lane() : handler.pool();
  workers.submit([port, args = std::move(*arguments)]() mutable {
    std::optional<WireBytes> reply;
    std::optional<std::string> failure = guard_failure([&] {
      auto result = std::apply(Function, std::move(args));
      reply.emplace(encode_result(result));
    });
    if (failure) reply.emplace(reply_failure(*failure));
    post_reply(port, std::move(*reply));
  });
}

template <class... Entries>
bool dispatch_by_number(std::int32_t function, std::int64_t port, std::uint8_t* buffer,
                        std::int32_t buffer_length, std::int32_t data_length,
                        std::tuple<Entries...>*) {
  return ((function == Entries::kNumber
               ? (dispatch_entry<Entries::kFunction>(port, buffer, buffer_length, data_length), true)
               : false) ||
          ...);
}

}  // namespace

void dispatch_call(std::int32_t function, std::int64_t port, std::uint8_t* buffer,
                   std::int32_t buffer_length, std::int32_t data_length) {
  BridgeHandler::instance();
  if (!dispatch_by_number(function, port, buffer, buffer_length, data_length,
                          static_cast<FunctionTable*>(nullptr))) {
    internal_error("entered unreachable code (function number " + std::to_string(function) +
                   ")");
  }
}

}  // namespace quaystep
