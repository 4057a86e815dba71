#pragma once

// Always-on contract checks for the engine.
//
// CORVANE_ASSERT(expr) is independent of NDEBUG: release builds and the wheel
// build keep every check. A failed check is a programming error, never an input
// error, so it reports like the C library's assert (program, file, line,
// function, expression text) and aborts.

namespace corvane::detail {

[[noreturn]] void assertion_failed(const char* expr, const char* file, unsigned line,
                                   const char* function) noexcept;

}  // namespace corvane::detail

#define CORVANE_ASSERT(expr) \
    (static_cast<bool>(expr) \
         ? void(0)           \
         : ::corvane::detail::assertion_failed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// Checks expr but reports text: for a check whose natural wording would cost a
// second lookup on a hot path (the report reads "contains(key)" while the code
// tests the iterator it already has).
#define CORVANE_ASSERT_AS(expr, text) \
    (static_cast<bool>(expr)          \
         ? void(0)                    \
         : ::corvane::detail::assertion_failed(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))
