#include "primitives/contract.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvane::detail {

void assertion_failed(const char* expr, const char* file, unsigned line,
                      const char* function) noexcept {
    // Same layout as glibc's assert, so tools and people read it alike.
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 file, line, function, expr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace corvane::detail
