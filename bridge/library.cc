// libquaystep_flutter.so: the exported entry points (exports.cc) and the
// whole bridge come from bridge_core; the engine is linked in statically.
// This unit only records what the library is, for `strings` and debuggers.
namespace quaystep {
[[gnu::used]] static const char kLibraryIdentity[] = "quaystep_flutter bridge library";
}  // namespace quaystep
