// Whether the build compiled <cassert> out (Release and the wheel build do).
// The probes in this file need it off as well, so it is forced here when the
// build type left it on; the engine library keeps the build's own setting.
#ifdef NDEBUG
constexpr bool kBuildDefinesNdebug = true;
#else
constexpr bool kBuildDefinesNdebug = false;
#define NDEBUG
#endif

#include "primitives/contract.h"

#include <gtest/gtest.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <string>

#include "death_test_support.h"
#include "primitives/count_min_sketch.h"
#include "primitives/entry_data.h"
#include "primitives/fixed_size_array.h"

#ifndef NDEBUG
#error "the contract probes below must be compiled with NDEBUG"
#endif

namespace contract_probe {

constexpr unsigned kCheckLine = __LINE__ + 2;
void require_positive(int value) {
    CORVANE_ASSERT(value > 0);
}

constexpr unsigned kWordedCheckLine = __LINE__ + 2;
void require_found(const int* found) {
    CORVANE_ASSERT_AS(found != nullptr, "contains(key)");
}

}  // namespace contract_probe

namespace corvane {
namespace {

using testing_support::regex_quoted;

// One whole report line: "prog: file:line: function: Assertion `expr' failed."
std::string report_line(const std::string& file_pattern, const std::string& line_pattern,
                        const std::string& function_pattern, const std::string& expr) {
    return "(^|\n)" + regex_quoted(program_invocation_short_name) + ": " + file_pattern + ":" +
           line_pattern + ": " + function_pattern + ": Assertion `" + regex_quoted(expr) +
           "' failed\\.\n";
}

TEST(ContractTest, PassingCheckEvaluatesItsExpressionOnce) {
    int evaluations = 0;
    CORVANE_ASSERT(++evaluations == 1);
    EXPECT_EQ(evaluations, 1);
    contract_probe::require_positive(5);
}

TEST(ContractDeathTest, FailedCheckReportsLikeTheCLibraryAndAborts) {
    EXPECT_EXIT(
        contract_probe::require_positive(0), ::testing::KilledBySignal(SIGABRT),
        report_line(regex_quoted(__FILE__), std::to_string(contract_probe::kCheckLine),
                    regex_quoted("void contract_probe::require_positive(int)"), "value > 0"));
}

TEST(ContractDeathTest, WordedCheckReportsItsTextInsteadOfTheExpression) {
    int stored = 1;
    contract_probe::require_found(&stored);
    EXPECT_EXIT(
        contract_probe::require_found(nullptr), ::testing::KilledBySignal(SIGABRT),
        report_line(regex_quoted(__FILE__), std::to_string(contract_probe::kWordedCheckLine),
                    regex_quoted("void contract_probe::require_found(const int*)"),
                    "contains(key)"));
}

TEST(ContractDeathTest, StaysActiveWhereStandardAssertIsCompiledOut) {
    // With <cassert> live, the first line would abort with its own report
    // and the expected one would never be printed.
    EXPECT_EXIT(
        {
            assert(1 + 1 == 3);
            contract_probe::require_positive(-1);
        },
        ::testing::KilledBySignal(SIGABRT),
        report_line(".*", "[0-9]+", ".*require_positive.*", "value > 0"));
}

TEST(ContractDeathTest, HeaderChecksInlinedHereStayActive) {
    EXPECT_EXIT(
        {
            FixedSizeArray<EntryData> a(2);
            a.pop_head();
        },
        ::testing::KilledBySignal(SIGABRT),
        report_line(
            "src/primitives/fixed_size_array\\.h", "[0-9]+",
            regex_quoted("T corvane::FixedSizeArray<T>::pop_head() [with T = corvane::EntryData]"),
            "!empty()"));
}

TEST(ContractDeathTest, EngineLibraryChecksSurviveTheBuildsNdebug) {
    if (!kBuildDefinesNdebug) {
        GTEST_SKIP() << "this build type keeps <cassert> on; nothing to show for the library";
    }
    EXPECT_EXIT(CountMinSketch(0.0, 0.5), ::testing::KilledBySignal(SIGABRT),
                report_line("src/primitives/count_min_sketch\\.cpp", "[0-9]+",
                            ".*checked_width\\(double\\)", "error > 0 && error < 1"));
}

}  // namespace
}  // namespace corvane
