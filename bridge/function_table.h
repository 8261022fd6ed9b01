// bridge/function_table.h
//
// FUNCTION_TABLE: the one definition of the interface the Dart side calls.
// Each entry gives a function number, the name, the parameter names and the
// API function; argument and result types come from the function's own
// signature. Dispatch (bridge/dispatch.cc) and the interface fingerprint
// (bridge_content_hash) are both derived from this list, so any change of a
// number, a name, a parameter or a type changes the fingerprint that the
// Dart bindings must carry. Compile-time only; no state.
#ifndef BRIDGE_FUNCTION_TABLE_H_
#define BRIDGE_FUNCTION_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "bridge/api.h"
#include "bridge/wire_types.h"

namespace quaystep {

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedString {
  char chars[N];
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <class Fn>
struct FunctionSignature;
template <class T, class... Args>
struct FunctionSignature<ApiResult<T> (*)(Args...)> {
  using Value = T;
  using Arguments = std::tuple<Args...>;
  static constexpr std::size_t kArity = sizeof...(Args);
};

template <std::int32_t Number, FixedString Name, FixedString Params, auto Function>
struct ApiFunction {
  static constexpr std::int32_t kNumber = Number;
  static constexpr std::string_view kName = Name.view();
  static constexpr std::string_view kParams = Params.view();  // ", "-separated
  static constexpr auto kFunction = Function;
  using Signature = FunctionSignature<decltype(Function)>;
  static_assert(kParams.empty() ? Signature::kArity == 0
                                : static_cast<std::size_t>(std::count(kParams.begin(),
                                                                      kParams.end(), ',')) +
                                          1 ==
                                      Signature::kArity,
                "one parameter name per argument");
};

// Numbers follow the alphabetical order of the names, from 1.
using FunctionTable = std::tuple<
    ApiFunction<1, "check_and_download_updates_with_progress", "progress, channel, allow_downgrade",
                &api::check_and_download_updates_with_progress>,
    ApiFunction<2, "current_version", "", &api::current_version>,
    ApiFunction<3, "get_latest_update_info", "channel, allow_downgrade",
                &api::get_latest_update_info>,
    ApiFunction<4, "init_app", "", &api::init_app>,
    ApiFunction<5, "init_quaystep", "config", &api::init_quaystep>,
    ApiFunction<6, "is_update_available", "channel, allow_downgrade", &api::is_update_available>,
    ApiFunction<7, "update_and_exit", "channel, allow_downgrade", &api::update_and_exit>,
    ApiFunction<8, "update_and_restart", "channel, allow_downgrade", &api::update_and_restart>,
    ApiFunction<9, "wait_exit_then_update", "silent, restart, channel, allow_downgrade",
                &api::wait_exit_then_update>>;

namespace function_table_detail {

// The description is built in a fixed buffer rather than a std::string:
// clang cannot keep a constexpr std::string of libstdc++ 12, and the
// fuzzers, built with clang, read the table too. Too small a capacity
// fails the build (a write past the array is not a constant expression).
struct InterfaceText {
  static constexpr std::size_t kCapacity = 8192;
  char chars[kCapacity] = {};
  std::size_t size = 0;

  constexpr void push(char c) { chars[size++] = c; }
  constexpr std::string_view view() const { return {chars, size}; }
};

// Character by character: appending a whole view of a template argument
// object trips GCC's constant evaluation when UBSan instruments it.
constexpr void append(InterfaceText& out, std::string_view text) {
  for (char c : text) out.push(c);
}

constexpr void append_number(InterfaceText& out, std::int32_t number) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) out.push(digits[--count]);
}

template <class... Args>
constexpr void append_types(InterfaceText& out, std::tuple<Args...>*) {
  bool first = true;
  ((append(out, first ? "" : ","), append(out, WireType<std::decay_t<Args>>::kName),
    first = false),
   ...);
}

template <class Entry>
constexpr void describe_one(InterfaceText& out) {
  using Signature = typename Entry::Signature;
  append_number(out, Entry::kNumber);
  out.push(' ');
  append(out, Entry::kName);
  out.push('(');
  append(out, Entry::kParams);
  out.push(':');
  append_types(out, static_cast<typename Signature::Arguments*>(nullptr));
  append(out, ")->");
  append(out, WireType<typename Signature::Value>::kName);
  append(out, ";\n");
}

template <class... Entries>
constexpr InterfaceText describe(std::tuple<Entries...>*) {
  InterfaceText out;
  (describe_one<Entries>(out), ...);
  return out;
}

constexpr std::uint32_t fnv1a_32(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

inline constexpr InterfaceText kInterfaceText = describe(static_cast<FunctionTable*>(nullptr));

}  // namespace function_table_detail

// The interface as text: one line per function with its number, name,
// parameter names, argument types and result type (records with layouts).
constexpr std::string_view describe_interface() {
  return function_table_detail::kInterfaceText.view();
}

// FNV-1a of describe_interface(), as the signed value bridge_content_hash gives.
constexpr std::int32_t interface_fingerprint() {
  return static_cast<std::int32_t>(function_table_detail::fnv1a_32(describe_interface()));
}

inline constexpr std::int32_t kInterfaceFingerprint = interface_fingerprint();

}  // namespace quaystep

#endif  // BRIDGE_FUNCTION_TABLE_H_
