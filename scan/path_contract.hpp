// A path's "Takes" contract, checked where the path begins: live in the
// sanitised builds (QUORVEL_CHECK_CONTRACTS, which the build defines with
// QUORVEL_SANITIZE), where a plan that sends a layout down a path that
// cannot take it aborts with the path and the broken condition; compiled
// out elsewhere, conditions unevaluated. The conditions restate each path's
// header comment, not the plan's predicates, so that they check the plan
// rather than repeat it.
#pragma once

#if defined(QUORVEL_CHECK_CONTRACTS)
#include <cstdio>
#include <cstdlib>
#endif

namespace snn {
namespace scan {
namespace {

#if defined(QUORVEL_CHECK_CONTRACTS)
[[noreturn]] inline void path_contract_broken(const char *path, const char *condition) {
    std::fprintf(stderr, "scan path %s taken without: %s\n", path, condition);
    std::abort();
}
#define QUORVEL_PATH_TAKES(path, condition) \
    ((condition) ? static_cast<void>(0) : ::snn::scan::path_contract_broken(path, #condition))
#else
#define QUORVEL_PATH_TAKES(path, condition) static_cast<void>(0)
#endif

} // namespace
} // namespace scan
} // namespace snn
