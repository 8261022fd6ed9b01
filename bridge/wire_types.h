// bridge/wire_types.h
//
// How each argument and result type of the function table crosses the
// wire: WireType<T> reads T from a WireDecoder (arguments), writes T to a
// WireEncoder (results), and names T with its layout for the interface
// fingerprint, so a change of a record's fields changes the fingerprint as
// well. Stateless; usable from any thread.
#ifndef BRIDGE_WIRE_TYPES_H_
#define BRIDGE_WIRE_TYPES_H_

#include <optional>
#include <string>
#include <string_view>

#include "bridge/progress_sink.h"
#include "bridge/wire.h"
#include "format/records.h"

namespace quaystep {

template <class T>
struct WireType;

#define QUAYSTEP_ASSET_LAYOUT                                                              \
  "QuaystepAsset{PackageId:String,Version:String,Type:String,FileName:String,SHA1:String," \
  "SHA256:String,Size:u64,NotesMarkdown:String,NotesHtml:String}"

template <>
struct WireType<bool> {
  static constexpr std::string_view kName = "bool";
  static DecodeResult<bool> read(WireDecoder& in) { return in.read_bool(); }
  static void write(WireEncoder& out, bool value) { out.put_bool(value); }
};

template <>
struct WireType<std::string> {
  static constexpr std::string_view kName = "String";
  static void write(WireEncoder& out, const std::string& value) { out.put_string(value); }
};

template <>
struct WireType<std::optional<std::string>> {
  static constexpr std::string_view kName = "Option<String>";
  static DecodeResult<std::optional<std::string>> read(WireDecoder& in) {
    return in.read_opt_string();
  }
};

template <>
struct WireType<std::optional<bool>> {
  static constexpr std::string_view kName = "Option<bool>";
  static DecodeResult<std::optional<bool>> read(WireDecoder& in) { return in.read_opt_bool(); }
};

template <>
struct WireType<ProgressSink> {
  static constexpr std::string_view kName = "ProgressSink<i16>";
  static DecodeResult<ProgressSink> read(WireDecoder& in) { return in.read_progress_sink(); }
};

template <>
struct WireType<QuaystepConfig> {
  static constexpr std::string_view kName =
      "QuaystepConfig{url:String,channel:Option<String>,allow_downgrade:bool}";
  static DecodeResult<QuaystepConfig> read(WireDecoder& in) { return in.read_config(); }
};

template <>
struct WireType<std::optional<UpdateInfo>> {
  static constexpr std::string_view kName =
      "Option<UpdateInfo{TargetAsset:" QUAYSTEP_ASSET_LAYOUT
      ",BaseAsset:Option<" QUAYSTEP_ASSET_LAYOUT ">,DeltaAssets:Vec<" QUAYSTEP_ASSET_LAYOUT
      ">,Downgrade:bool}>";
  static void write(WireEncoder& out, const std::optional<UpdateInfo>& value) {
    out.put_opt_update_info(value);
  }
};

template <>
struct WireType<void> {
  static constexpr std::string_view kName = "()";
};

#undef QUAYSTEP_ASSET_LAYOUT

}  // namespace quaystep

#endif  // BRIDGE_WIRE_TYPES_H_
