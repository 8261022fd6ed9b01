# Writes OUTPUT, a C++ source that holds the PEM bundle BUNDLE as one string,
# so that the library carries its trusted roots instead of reading the
# system's store at run time. Run as: cmake -DBUNDLE=... -DOUTPUT=... -P this
file(READ "${BUNDLE}" pem)
if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${BUNDLE} holds no PEM certificate")
endif()
set(delimiter "quaystep_roots")
string(FIND "${pem}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${BUNDLE} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${BUNDLE} at build time; do not edit.
#include \"engine/download_roots.h\"

namespace quaystep {
namespace {
constexpr char kRoots[] = R\"${delimiter}(${pem})${delimiter}\";
}  // namespace

std::string_view built_in_root_certificates() { return {kRoots, sizeof(kRoots) - 1}; }

}  // namespace quaystep
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
