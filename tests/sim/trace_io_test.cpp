// Trace files (gzip binary and CSV) and the cost models.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/cost_model.h"
#include "sim/trace_io.h"

namespace corvane::sim {
namespace {

// A scratch directory per test, removed afterwards.
class TraceFiles : public testing::Test {
protected:
    // The suite and test names go into the directory name, so different tests running side by side
    // do not share files. Removing the directory first clears what an aborted run may have left.
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::temp_directory_path() /
                (std::string("corvane_sim_") + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    // Binary mode keeps \r\n and zero bytes as given, so this also writes raw gzip data. The
    // temporary stream closes at the end of its statement, so the contents are in the file before
    // the path is returned.
    std::string write_text(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    // Compresses the bytes as given, for payloads that write_binary_trace would not produce. The
    // checks are EXPECT, since ASSERT needs a function that returns void.
    std::string write_gzip_bytes(const std::string& name,
                                 const std::vector<unsigned char>& bytes) const {
        gzFile file = gzopen(path(name).c_str(), "wb");
        EXPECT_NE(file, nullptr);
        // With no bytes the file is opened and closed without a write, which leaves a valid gzip
        // stream with an empty payload, not a file of zero length.
        if (!bytes.empty()) {
            EXPECT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())),
                      static_cast<int>(bytes.size()));
        }
        gzclose(file);
        return path(name);
    }

    std::filesystem::path m_dir;
};

// The keys sit on both sides of the 32-bit sign bit. If 0x80000000 were widened as a signed value
// it would come back as 0xFFFFFFFF80000000.
TEST_F(TraceFiles, BinaryRoundTrip) {
    const std::vector<uint64_t> keys = {0,          1,          2, 1,        0x7FFFFFFF,
                                        0x80000000, UINT32_MAX, 0, 123456789};
    const std::string file = path("sample.trc.bin.gz");
    write_binary_trace(file, keys);
    const Trace trace = read_trace(file);
    // The whole suffix .trc.bin.gz is dropped from the name, not just the last extension.
    EXPECT_EQ(trace.name, "sample");
    EXPECT_EQ(trace.keys, keys);
    // The binary format carries keys alone, so costs stays empty, which stands for "none
    // recorded".
    EXPECT_TRUE(trace.costs.empty());
}

TEST_F(TraceFiles, BinaryKeysAreBigEndian) {
    // 00 00 01 02 -> 258; FF FF FF FF (-1 as int32) -> its 32-bit pattern.
    const Trace trace =
        read_binary_trace(write_gzip_bytes("be.gz", {0, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(trace.keys, (std::vector<uint64_t>{258, 0xFFFFFFFF}));
}

// At 4 bytes a key this is 400,012 bytes, a multiple of no power of two above 4, so a reader with
// a larger power-of-two buffer ends on a partly filled one.
TEST_F(TraceFiles, LargeBinaryTraceCrossesReadBuffers) {
    std::vector<uint64_t> keys(100'003);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Scattered values make a lost, repeated or shifted buffer visible, which a constant key
        // would hide. The remainder keeps the keys well within 32 bits.
        keys[i] = (i * 2654435761u) % 50'000;
    }
    write_binary_trace(path("large.gz"), keys);
    EXPECT_EQ(read_binary_trace(path("large.gz")).keys, keys);
}

TEST_F(TraceFiles, BinaryErrors) {
    EXPECT_THROW(read_binary_trace(path("missing.gz")), TraceError);
    // This file is proper gzip with nothing inside; a trace without requests is an error too.
    EXPECT_THROW(read_binary_trace(write_gzip_bytes("empty.gz", {})), TraceError);
    try {
        // Six bytes are one whole key and two left over, and the message must report both counts.
        read_binary_trace(write_gzip_bytes("odd.gz", {0, 0, 0, 1, 0, 0}));
        FAIL() << "a trace ending inside a key was accepted";
    } catch (const TraceError& e) {
        EXPECT_NE(std::string(e.what()).find("2 trailing bytes after 1 keys"), std::string::npos)
            << e.what();
    }
    // A gzip stream cut short.
    std::vector<uint64_t> keys(1000, 5);
    write_binary_trace(path("whole.gz"), keys);
    std::ifstream whole(path("whole.gz"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    write_text("cut.gz", bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(read_binary_trace(path("cut.gz")), TraceError);
}

// zlib passes bytes without a gzip header through as they are; a binary
// trace must be gzip all the same.
TEST_F(TraceFiles, BinaryTraceMustBeGzip) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first case needs its explicit length, because the zero bytes would otherwise end the
    // string at once. Its 8 bytes would read as the keys 1 and 2 if passed through. The last case
    // holds just the first of gzip's two magic bytes. Names that do not end in .csv are expected
    // to reach the gzip check, even trace.csv.gz.
    const Case cases[] = {
        {"raw.trc.bin.gz", std::string("\0\0\0\1\0\0\0\2", 8)},
        {"notes.txt", "key\n1\n2\n"},
        {"trace.csv.gz", "1,2\n3,4\n"},
        {"empty.gz", ""},
        {"magic_only.gz", "\x1f"},
    };
    for (const Case& c : cases) {
        try {
            const Trace trace = read_trace(write_text(c.name, c.bytes));
            ADD_FAILURE() << c.name << " was read as " << trace.keys.size() << " keys";
        } catch (const TraceError& e) {
            // The message must carry the full path, so that the user can tell which file was
            // refused.
            EXPECT_NE(std::string(e.what()).find(path(c.name) + ": not a gzip file"),
                      std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// Cut anywhere, in the compressed data or in the 8-byte trailer (CRC and
// length), a gzip stream is reported as truncated, not read as a shorter
// trace or one ending inside a key.
TEST_F(TraceFiles, TruncatedGzipIsReportedAsSuch) {
    std::vector<uint64_t> keys(20'000);
    for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = (i * 2654435761u) % 7'919;
    }
    write_binary_trace(path("whole.gz"), keys);
    std::ifstream whole(path("whole.gz"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)),
                            std::istreambuf_iterator<char>());
    // Keeps the fixed cuts at 12 and 500 inside the compressed data, well before the trailer.
    ASSERT_GT(bytes.size(), 1000u);
    // The gzip header takes 10 bytes, so a cut at 12 leaves two bytes of data. Size - 9 loses the
    // last data byte as well as the trailer, size - 8 loses exactly the trailer, size - 6 stops
    // inside the CRC, and size - 1 lacks the last byte of the length.
    for (const size_t cut : {size_t{12}, size_t{500}, bytes.size() / 2, bytes.size() - 9,
                             bytes.size() - 8, bytes.size() - 6, bytes.size() - 1}) {
        try {
            const Trace trace = read_binary_trace(write_text("cut.gz", bytes.substr(0, cut)));
            ADD_FAILURE() << "cut at " << cut << " of " << bytes.size() << " read as "
                          << trace.keys.size() << " keys";
        } catch (const TraceError& e) {
            EXPECT_NE(std::string(e.what()).find("cut.gz: truncated"), std::string::npos)
                << "cut at " << cut << " of " << bytes.size() << ": " << e.what();
        }
    }
    // The uncut file still reads back in full, so the errors above come from the cuts and not from
    // the data.
    EXPECT_EQ(read_binary_trace(path("whole.gz")).keys, keys);
}

// Had the suffix gone unrecognised, these plain text files would fail as not being gzip.
TEST_F(TraceFiles, CsvSuffixIgnoresCase) {
    for (const char* name : {"upper.CSV", "mixed.Csv"}) {
        const Trace trace = read_trace(write_text(name, "key\n1\n2\n"));
        EXPECT_EQ(trace.keys, (std::vector<uint64_t>{1, 2})) << name;
        EXPECT_EQ(trace.name, std::string(name).substr(0, std::string(name).find('.'))) << name;
    }
}

TEST_F(TraceFiles, CsvWithAndWithoutCosts) {
    // Blank lines are skipped, and spaces and the carriage return around a field are trimmed, so
    // the last line yields a plain 5.
    const Trace plain = read_trace(write_text("plain.csv", "5\n7\n\n 5 \r\n"));
    EXPECT_EQ(plain.name, "plain");
    EXPECT_EQ(plain.keys, (std::vector<uint64_t>{5, 7, 5}));
    EXPECT_TRUE(plain.costs.empty());

    const Trace costed =
        read_trace(write_text("costed.csv", "key,cost\n1,2.5\n18446744073709551615, 0\n1,1e3\n"));
    // CSV keys use the full 64-bit range, unlike the 32-bit keys of the binary format. The second
    // key here is the largest possible, and the space before its cost is ignored.
    EXPECT_EQ(costed.keys, (std::vector<uint64_t>{1, UINT64_MAX, 1}));
    EXPECT_EQ(costed.costs, (std::vector<double>{2.5, 0.0, 1000.0}));

    EXPECT_EQ(read_trace(write_text("header.csv", "key\n9\n")).keys, (std::vector<uint64_t>{9}));

    // Costs that sum to just below the largest double.
    const Trace near_max = read_trace(write_text("near_max.csv", "1,1e308\n2,7.9e307\n"));
    // 1e308 + 7.9e307 = 1.79e308 lies just under the largest double, about 1.797e308, so the check
    // on the sum must not refuse it.
    EXPECT_EQ(near_max.costs, (std::vector<double>{1e308, 7.9e307}));
}

TEST_F(TraceFiles, CsvErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* where;  // expected in the message
    };
    const Case cases[] = {
        {"1,2\n3\n", ":2: missing cost"},
        {"1\n3,4\n", ":2: unexpected cost"},
        {"x\n", ":1: key is not"},
        {"-1\n", ":1: key is not"},
        {"18446744073709551616\n", ":1: key is not"},
        {"1.5\n", ":1: key is not"},
        {"1,\n", ":1: cost is not a number"},
        {"1,abc\n", ":1: cost is not a number"},
        {"1,2x\n", ":1: cost is not a number"},
        {"1,-2\n", ":1: cost must be finite and >= 0"},
        {"1,nan\n", ":1: cost must be finite and >= 0"},
        {"1,inf\n", ":1: cost must be finite and >= 0"},
        {"1,2,3\n", ":1: more than two fields"},
        // Each cost is finite, their sum is not.
        {"key,cost\n1,1e308\n2,0\n1,1e308\n",
         ":4: the costs up to this line sum to more than the largest double"},
        {"key,price\n1,2\n", ":1: header must be"},
        {"\n\n", "no requests"},
        {"key,cost\n", "no requests"},
    };
    for (const Case& c : cases) {
        const std::string file = write_text("bad.csv", c.text);
        try {
            read_csv_trace(file);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const TraceError& e) {
            // PrintToString escapes the newlines, so a failing input is reported on one line.
            EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos)
                << "input " << testing::PrintToString(c.text) << " gave: " << e.what();
        }
    }
    EXPECT_THROW(read_csv_trace(path("missing.csv")), TraceError);
}

// Each model's name must parse back to the same model, so the two functions cannot drift apart for
// the models listed.
TEST(CostModel, ParsesNamesAndRejectsOthers) {
    for (const CostModel m : {CostModel::TRACE, CostModel::UNIT, CostModel::PARETO, CostModel::ANTI,
                              CostModel::CLASSES}) {
        EXPECT_EQ(parse_cost_model(cost_model_name(m)), m);
    }
    EXPECT_THROW(parse_cost_model("zipf"), std::invalid_argument);
    EXPECT_THROW(parse_cost_model(""), std::invalid_argument);
}

// UNIT overrides recorded costs. TRACE without recorded costs is refused instead of falling back
// to a made-up value.
TEST(CostModel, TraceCostsAreUsedOnlyWhenRecorded) {
    const Trace with{"t", {1, 2}, {3.0, 4.0}};
    EXPECT_EQ(assign_costs(with, CostModel::TRACE), (std::vector<double>{3.0, 4.0}));
    EXPECT_EQ(assign_costs(with, CostModel::UNIT), (std::vector<double>{1.0, 1.0}));
    EXPECT_THROW(assign_costs(Trace{"t", {1, 2}, {}}, CostModel::TRACE), std::invalid_argument);
}

TEST(CostModel, ParetoIsAHeavyTailedFunctionOfTheKey) {
    std::vector<uint64_t> keys(200'000);
    for (uint64_t i = 0; i < keys.size(); ++i) {
        keys[i] = i;
    }
    const std::vector<double> costs = assign_costs(Trace{"t", keys, {}}, CostModel::PARETO);
    double sum = 0.0;
    uint64_t above_46 = 0;
    for (size_t i = 0; i < costs.size(); ++i) {
        ASSERT_GE(costs[i], 1.0);
        ASSERT_LE(costs[i], PARETO_CAP);
        // The cost depends on the key alone, so repeated requests for a key cost the same.
        ASSERT_EQ(costs[i], pareto_cost(keys[i]));
        sum += costs[i];
        // The comparison adds 0 or 1.
        above_46 += costs[i] > 46.0;
    }
    // Capped Pareto(1.2): mean 4.74, P(cost > 46) = 46^-1.2 = 1.0%.
    EXPECT_NEAR(sum / static_cast<double>(costs.size()), 4.74, 0.25);
    // About 2000 of the 200,000 keys are expected above 46; the tolerance allows 1600 to 2400.
    EXPECT_NEAR(static_cast<double>(above_46) / static_cast<double>(costs.size()), 0.010, 0.002);
}

TEST(CostModel, ClassesSplitKeysIntoThreeCostLevels) {
    std::map<double, int> seen;
    for (uint64_t k = 0; k < 30'000; ++k) {
        ++seen[class_cost(k)];
    }
    // This has to come before the loop, because seen[level] inserts a missing level with a count
    // of 0.
    ASSERT_EQ(seen.size(), 3u);
    for (const double level : {1.0, 10.0, 100.0}) {
        EXPECT_NEAR(seen[level], 10'000, 500) << level;
    }
}

TEST(CostModel, AntiCostsFallWithPopularity) {
    // Counts: 9 x3, 4 x2, 7 x2, 1 x1. Ranks: 9, then 4 (first seen before 7),
    // 7, 1: costs 100^(0/3), 100^(1/3), 100^(2/3), 100^(3/3).
    const Trace trace{"t", {4, 9, 7, 9, 1, 4, 9, 7}, {}};
    // The exponent is rank / (distinct - 1), and four distinct keys give the divisor 3. The costs
    // therefore run from 1 for the most popular key to 100 for the least popular.
    const std::vector<double> costs = assign_costs(trace, CostModel::ANTI);
    const double r1 = std::pow(100.0, 1.0 / 3.0);
    const double r2 = std::pow(100.0, 2.0 / 3.0);
    // Costs are listed per request in trace order, so key 4 has r1, about 4.64, at both of its
    // places, and key 7 has r2, about 21.54.
    const std::vector<double> expected = {r1, 1.0, r2, 1.0, 100.0, r1, 1.0, r2};
    ASSERT_EQ(costs.size(), expected.size());
    for (size_t i = 0; i < costs.size(); ++i) {
        EXPECT_DOUBLE_EQ(costs[i], expected[i]) << i;
    }
    // With a single distinct key the divisor distinct - 1 would be 0; the expected cost is 1, that
    // of the top rank.
    EXPECT_EQ(assign_costs(Trace{"t", {5, 5}, {}}, CostModel::ANTI),
              (std::vector<double>{1.0, 1.0}));
}

}  // namespace
}  // namespace corvane::sim
