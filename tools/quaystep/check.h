// tools/quaystep/check.h
//
// "quaystep check": runs the engine's update check for an install tree
// against a server and explains the decision.
#ifndef TOOLS_QUAYSTEP_CHECK_H_
#define TOOLS_QUAYSTEP_CHECK_H_

#include <string>
#include <vector>

namespace quaystep::tool {

int run_check(const std::vector<std::string>& args);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_CHECK_H_
