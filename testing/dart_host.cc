/*
 * Loads the bridge library and plays the VM's side for it. The library gets a post function and an
 * API table of static functions, and these reach the one live host through g_host. post copies
 * each accepted message into a per-port queue under mutex_ and wakes arrived_. wait_message takes
 * the oldest message and then runs its external-data finaliser. Ports can be refused, so that post
 * returns false, or held, so that the posting thread blocks until release_port.
 */
#include "testing/dart_host.h"

#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testing/files.h"

namespace quaystep::testing {

namespace {

// Set by the constructor with a compare-exchange and cleared first in the destructor; every static
// callback reads it on each call.
std::atomic<DartHost*> g_host{nullptr};
// Posts that may still be using the host; the destructor waits for them.
std::atomic<int> g_posts_in_flight{0};

// Constructed before g_host is loaded, so any post that can see the host is already counted when
// the destructor checks the count, early returns included.
struct InFlight {
  InFlight() { g_posts_in_flight.fetch_add(1); }
  ~InFlight() { g_posts_in_flight.fetch_sub(1); }
};
thread_local Dart_Isolate t_isolate = nullptr;

}  // namespace

// The environment variable wins only when it is set and non-empty; otherwise the build's path is
// used, or else a bare name that dlopen looks up on its search path.
std::string bridge_library_path() {
  if (const char* path = std::getenv("QUAYSTEP_BRIDGE_LIBRARY"); path != nullptr && *path) {
    return path;
  }
#ifdef QUAYSTEP_BRIDGE_LIBRARY
  return QUAYSTEP_BRIDGE_LIBRARY;
#else
  return "libquaystep_flutter.so";
#endif
}

std::string bridge_exports_map_path() {
#ifdef QUAYSTEP_EXPORTS_MAP
  return QUAYSTEP_EXPORTS_MAP;
#else
  return "exports.map";
#endif
}

std::string dart_interface_document_path() {
#ifdef QUAYSTEP_DART_INTERFACE_DOC
  return QUAYSTEP_DART_INTERFACE_DOC;
#else
  return "dart-interface.md";
#endif
}

// Parses the decimal that follows the first occurrence of the statement, and the number must be
// followed directly by "**". For example, "returns **-17**" gives -17, while "returns **17 **", or
// a value outside int32, gives an error.
std::expected<std::int32_t, std::string> documented_fingerprint() {
  const std::string path = dart_interface_document_path();
  const std::string document = read_file(path);
  if (document.empty()) return std::unexpected("cannot read " + path);
  constexpr std::string_view kStatement = "`bridge_content_hash()` returns **";
  const std::size_t at = document.find(kStatement);
  if (at == std::string::npos) {
    return std::unexpected(path + " does not say what bridge_content_hash() returns");
  }
  const char* first = document.data() + at + kStatement.size();
  const char* last = document.data() + document.size();
  std::int32_t fingerprint = 0;
  const auto [end, error] = std::from_chars(first, last, fingerprint);
  if (error != std::errc{} || std::string_view(end, last).substr(0, 2) != "**") {
    return std::unexpected(path + " states no 32-bit fingerprint after \"" +
                           std::string(kStatement) + "\"");
  }
  return fingerprint;
}

// The payload must be a 4-byte little-endian length followed by exactly that many bytes; any other
// size gives nothing. For example, 03 00 00 00 'a' 'b' 'c' reads as "abc".
std::optional<std::string> Reply::text() const {
  if (payload.size() < 4) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{payload[i]} << (8 * i);
  if (payload.size() != 4 + std::size_t{length}) return std::nullopt;
  return std::string(payload.begin() + 4, payload.end());
}

// An empty message leaves kind at 0xff, which is none of the listed kinds, and leaves the payload
// empty.
Reply decode_reply(const std::vector<std::uint8_t>& bytes) {
  Reply reply;
  if (bytes.empty()) return reply;
  reply.kind = bytes.front();
  reply.payload.assign(bytes.begin() + 1, bytes.end());
  return reply;
}

void put_bool(std::vector<std::uint8_t>& out, bool value) { out.push_back(value ? 1 : 0); }

void put_i32(std::vector<std::uint8_t>& out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put_i32(out, static_cast<std::int32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// A presence byte comes first, then the value only when it is present: nullopt is the single byte
// 00, and "a" is 01 01 00 00 00 61.
void put_opt_string(std::vector<std::uint8_t>& out, const std::optional<std::string>& text) {
  put_bool(out, text.has_value());
  if (text) put_string(out, *text);
}

void put_opt_bool(std::vector<std::uint8_t>& out, std::optional<bool> value) {
  put_bool(out, value.has_value());
  if (value) put_bool(out, *value);
}

// RTLD_NOW makes unresolved symbols fail here instead of at the first call. The finaliser's
// address is kept so that post can compare callbacks with it. A second live host makes this
// constructor throw.
DartHost::DartHost(const std::string& library_path) {
  library_ = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  exported_finalizer_ = symbol("bridge_release_external_u8");
  DartHost* expected = nullptr;
  if (!g_host.compare_exchange_strong(expected, this)) {
    throw std::logic_error("one DartHost at a time");
  }
}

DartHost::~DartHost() {
  // Messages posted after this point find no host and are refused; posts
  // already running finish with the host intact.
  g_host.store(nullptr);
  while (g_posts_in_flight.load() != 0) std::this_thread::yield();
  // After the wait no post can reach the queues, so each unread message is finalised here, once.
  std::lock_guard lock(mutex_);
  for (auto& [port, queue] : ports_) {
    for (Queued& queued : queue) finalise(queued);
  }
  // The library stays loaded: its workers live for the rest of the process.
}

void* DartHost::symbol(const char* name) const { return ::dlsym(library_, name); }

void DartHost::store_post_function() {
  function<void (*)(Dart_PostCObject_Type)>("bridge_store_post_function")(&DartHost::post);
}

void DartHost::store_null_post_function() {
  function<void (*)(Dart_PostCObject_Type)>("bridge_store_post_function")(nullptr);
}

// kEntries is static and ends with a null entry; api itself lives only in this stack frame for the
// duration of the call.
intptr_t DartHost::init_dart_api(int major_version) {
  static const DartApiEntry kEntries[] = {
      {"Dart_PostCObject", reinterpret_cast<void (*)()>(&DartHost::post)},
      {"Dart_NewPersistentHandle", reinterpret_cast<void (*)()>(&DartHost::new_persistent)},
      {"Dart_HandleFromPersistent", reinterpret_cast<void (*)()>(&DartHost::from_persistent)},
      {"Dart_DeletePersistentHandle",
       reinterpret_cast<void (*)()>(&DartHost::delete_persistent)},
      {"Dart_CurrentIsolate", reinterpret_cast<void (*)()>(&DartHost::current_isolate)},
      {nullptr, nullptr},
  };
  const DartApi api{major_version, 5, kEntries};
  return function<intptr_t (*)(void*)>("bridge_init_dart_api")(const_cast<DartApi*>(&api));
}

DartHost::ShutdownFn DartHost::create_shutdown_callback() {
  return function<ShutdownFn (*)()>("bridge_create_shutdown_callback")();
}

std::int32_t DartHost::content_hash() {
  return function<std::int32_t (*)()>("bridge_content_hash")();
}

std::int64_t DartHost::new_port() {
  std::lock_guard lock(mutex_);
  return next_port_++;
}

void DartHost::refuse_port(std::int64_t port) {
  std::lock_guard lock(mutex_);
  refused_.insert(port);
}

void DartHost::hold_port(std::int64_t port) {
  std::lock_guard lock(mutex_);
  held_.insert(port);
}

// True once a post to port is parked inside post's held wait. blocked_ is filled by post, not by
// hold_port.
bool DartHost::wait_held(std::int64_t port, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return blocked_.contains(port); });
}

void DartHost::release_port(std::int64_t port) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(port);
  }
  released_.notify_all();
}

// The buffer comes from the library's allocator and is passed to bridge_dispatch; nothing here
// frees it. slack adds bytes past args, and data_length may differ from the copied size. For
// example, 6 argument bytes with slack 2 give an 8-byte buffer and a data length of 6.
void DartHost::call(std::int32_t function_number, std::int64_t port,
                    const std::vector<std::uint8_t>& args, std::int32_t slack,
                    std::optional<std::int32_t> data_length) {
  const auto length = static_cast<std::int32_t>(args.size()) + slack;
  auto* buffer = function<std::uint8_t* (*)(std::int32_t)>("bridge_buffer_new")(length);
  if (!args.empty()) std::memcpy(buffer, args.data(), args.size());
  function<void (*)(std::int32_t, std::int64_t, std::uint8_t*, std::int32_t, std::int32_t)>(
      "bridge_dispatch")(function_number, port, buffer, length,
                         data_length.value_or(static_cast<std::int32_t>(args.size())));
}

// Typed data and integers are copied into the message. For external typed data, the data pointer,
// peer and callback are also kept so that the finaliser can run after the message is read.
bool DartHost::post(Dart_Port port, Dart_CObject* object) {
  InFlight in_flight;
  DartHost* host = g_host.load();
  if (host == nullptr || object == nullptr) return false;
  Queued queued;
  queued.message.type = object->type;
  switch (object->type) {
    case Dart_CObject_kExternalTypedData: {
      const auto& data = object->value.as_external_typed_data;
      queued.message.element_type = data.type;
      queued.message.bytes.assign(data.data, data.data + data.length);
      queued.message.finalizer_was_exported =
          reinterpret_cast<void*>(data.callback) == host->exported_finalizer_;
      queued.data = data.data;
      queued.peer = data.peer;
      queued.callback = data.callback;
      break;
    }
    case Dart_CObject_kTypedData: {
      const auto& data = object->value.as_typed_data;
      queued.message.element_type = data.type;
      if (data.length > 0) queued.message.bytes.assign(data.values, data.values + data.length);
      break;
    }
    // Arrays are read as integers only: an int32 element is read as as_int32, and any other
    // element is read through as_int64.
    case Dart_CObject_kArray:
      for (intptr_t i = 0; i < object->value.as_array.length; ++i) {
        const Dart_CObject* element = object->value.as_array.values[i];
        queued.message.integers.push_back(element->type == Dart_CObject_kInt32
                                              ? element->value.as_int32
                                              : element->value.as_int64);
      }
      break;
    default:
      return false;
  }
  {
    std::unique_lock lock(host->mutex_);
    if (host->refused_.contains(port)) return false;  // the caller keeps ownership
    // A held port parks this library thread until release_port. blocked_ lets wait_held see the
    // parked thread, and the message is still queued afterwards.
    if (host->held_.contains(port)) {
      host->blocked_.insert(port);
      host->arrived_.notify_all();
      host->released_.wait(lock, [&] { return !host->held_.contains(port); });
      host->blocked_.erase(port);
    }
    host->ports_[port].push_back(std::move(queued));
    ++host->posted_;
  }
  host->arrived_.notify_all();
  return true;
}

// Passes a null isolate callback data and the stored peer, then clears the callback so that a
// second call does nothing.
void DartHost::finalise(Queued& queued) {
  if (queued.callback != nullptr) queued.callback(nullptr, queued.peer);
  queued.callback = nullptr;
}

// Indexing ports_ creates an empty queue for an unknown port, so waiting on it simply times out.
// The finaliser runs after the lock is dropped and after the bytes were copied, so it may free the
// external data.
std::optional<PortMessage> DartHost::wait_message(std::int64_t port,
                                                  std::chrono::milliseconds timeout) {
  Queued queued;
  {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !ports_[port].empty(); })) {
      return std::nullopt;
    }
    queued = std::move(ports_[port].front());
    ports_[port].pop_front();
  }
  finalise(queued);
  return std::move(queued.message);
}

// Only external typed data counts as a reply. A plain typed-data message or an array gives
// nullopt, yet it is still consumed.
std::optional<Reply> DartHost::wait_reply(std::int64_t port, std::chrono::milliseconds timeout) {
  std::optional<PortMessage> message = wait_message(port, timeout);
  if (!message || message->type != Dart_CObject_kExternalTypedData) return std::nullopt;
  return decode_reply(message->bytes);
}

std::size_t DartHost::pending(std::int64_t port) {
  std::lock_guard lock(mutex_);
  return ports_[port].size();
}

std::size_t DartHost::messages_posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void DartHost::set_current_isolate(Dart_Isolate isolate) { t_isolate = isolate; }

std::size_t DartHost::live_persistent_handles() const {
  std::lock_guard lock(mutex_);
  return persistent_.size();
}

// The stand-in's persistent handle is the object handle itself; the set
// tracks which are alive so tests see deletions.
Dart_PersistentHandle DartHost::new_persistent(Dart_Handle handle) {
  // Each handle serves as its own persistent handle. Inserting it twice leaves one entry, so a
  // single delete removes it.
  DartHost* host = g_host.load();
  std::lock_guard lock(host->mutex_);
  host->persistent_.insert(handle);
  return reinterpret_cast<Dart_PersistentHandle>(handle);
}

Dart_Handle DartHost::from_persistent(Dart_PersistentHandle handle) {
  return reinterpret_cast<Dart_Handle>(handle);
}

void DartHost::delete_persistent(Dart_PersistentHandle handle) {
  DartHost* host = g_host.load();
  std::lock_guard lock(host->mutex_);
  host->persistent_.erase(reinterpret_cast<Dart_Handle>(handle));
}

Dart_Isolate DartHost::current_isolate() { return t_isolate; }

}  // namespace quaystep::testing
