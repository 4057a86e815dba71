// Patterns for the reports of failed contract checks in death tests.
#pragma once

#include <functional>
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

// A whole report of a failed check in source_regex (a regex for the file),
// raised in a function whose name contains function.
inline std::string report_regex(std::string_view source_regex, std::string_view function,
                                std::string_view expr) {
    return std::string(source_regex) + ":[0-9]+: [^\n]*" + std::string(function) +
           "[^\n]*: Assertion `" + regex_quoted(expr) + "' failed\\.";
}

// One row of a table of contract violations.
struct DeathCase {
    const char* name;
    std::function<void()> action;
    std::string function;
    std::string expr;
};

}  // namespace corvane::testing_support
