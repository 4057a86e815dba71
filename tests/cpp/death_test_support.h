// Patterns for the reports of failed contract checks in death tests.
#pragma once

#include <string>
#include <string_view>

namespace corvane::testing_support {

// gtest death-test patterns are POSIX extended regular expressions; quoted
// expressions contain '(', ')', '.', '&' and '|'.
inline std::string regex_quoted(std::string_view text) {
    std::string pattern;
    for (const char c : text) {
        if (std::string_view(R"(\.^$|()[]*+?{})").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// The tail of a glibc-style report of a failed check with this expression.
inline std::string assertion_regex(std::string_view expr) {
    return "Assertion `" + regex_quoted(expr) + "' failed";
}

}  // namespace corvane::testing_support
