// The command line end to end: exit status, what it prints, and the files it
// leaves behind, for inputs and outputs the library tests cannot reach.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cache/engine_options.h"

#ifndef CORVANE_SIM_BINARY
#error "CORVANE_SIM_BINARY names the corvane-sim executable under test"
#endif

namespace {

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch directory per test, removed afterwards; "{dir}" in an argument
// stands for it.
class Cli : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::temp_directory_path() /
                (std::string("corvane_sim_cli_") + info->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path path(const std::string& name) const { return m_dir / name; }

    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // Runs corvane-sim with `args`; a limit on file size makes writes past it
    // fail (EFBIG) instead of killing the process.
    Outcome run(const std::vector<std::string>& args,
                rlim_t file_size_limit = RLIM_INFINITY) const {
        std::vector<std::string> argv_text{CORVANE_SIM_BINARY};
        for (const std::string& arg : args) {
            std::string expanded = arg;
            for (size_t at = expanded.find("{dir}"); at != std::string::npos;
                 at = expanded.find("{dir}")) {
                expanded.replace(at, 5, m_dir.string());
            }
            argv_text.push_back(expanded);
        }
        std::vector<char*> argv;
        for (std::string& arg : argv_text) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const std::string out_path = (m_dir / "stdout.txt").string();
        const std::string err_path = (m_dir / "stderr.txt").string();
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            if (std::freopen(out_path.c_str(), "w", stdout) == nullptr ||
                std::freopen(err_path.c_str(), "w", stderr) == nullptr) {
                _exit(127);
            }
            if (file_size_limit != RLIM_INFINITY) {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{file_size_limit, file_size_limit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                    _exit(127);
                }
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        Outcome outcome;
        int wait_status = 0;
        EXPECT_EQ(waitpid(child, &wait_status, 0), child);
        outcome.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        outcome.out = read_file(out_path);
        outcome.err = read_file(err_path);
        std::filesystem::remove(out_path);
        std::filesystem::remove(err_path);
        return outcome;
    }

    std::filesystem::path m_dir;
};

// "key,cost" rows: `rows` requests cycling over `keys` keys, key 0 costing
// `key0_cost` and the others 1.
std::string costed_csv(int rows, int keys, const std::string& key0_cost) {
    std::string text = "key,cost\n";
    for (int i = 0; i < rows; ++i) {
        const int key = i % keys;
        text += std::to_string(key) + "," + (key == 0 ? key0_cost : "1") + "\n";
    }
    return text;
}

// Inputs the simulator must refuse with status 1 and a message naming the
// problem, before it simulates anything (nothing on standard output).
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // expected in standard error
};

TEST_F(Cli, RefusesBadInputBeforeSimulating) {
    // Every cost is finite; their sum is not.
    write("huge.csv", costed_csv(6, 1, "1e308"));
    write("huge2.csv", costed_csv(2000, 100, "1e308"));
    // Text under a name that is not .csv: a binary trace, and not gzip.
    write("keys.txt", "key\n1\n2\n");
    const Refusal cases[] = {
        {"CostsSumToInfinity",
         {"--trace", "{dir}/huge2.csv", "--sizes", "16", "--policies", "lru,belady"},
         "huge2.csv:102: the costs up to this line sum to more than the largest double"},
        {"CostsSumToInfinityWithJson",
         {"--trace", "{dir}/huge.csv", "--sizes", "1", "--policies", "lru,gdsf,corvane,belady",
          "--json", "{dir}/huge.json"},
         "huge.csv:3: the costs up to this line sum to more than the largest double"},
        {"TextIsNotGzip",
         {"--trace", "{dir}/keys.txt", "--sizes", "1", "--policies", "lru", "--no-bound"},
         "keys.txt: not a gzip file"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(path("huge.json")));

    // Checking the outputs up front changes neither an existing file nor
    // leaves a new one behind when the run is refused afterwards.
    write("earlier.json", "{\"runs\": []}\n");
    const Outcome refused = run(
        {"--trace", "{dir}/keys.txt", "--json", "{dir}/earlier.json", "--csv", "{dir}/new.csv"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(read_file(path("earlier.json")), "{\"runs\": []}\n");
    EXPECT_FALSE(std::filesystem::exists(path("new.csv")));
}

// A count beyond its limit is a usage error (status 2) that states the limit.
TEST_F(Cli, CountsBeyondTheirLimitStateIt) {
    const Refusal cases[] = {
        {"Seed",
         {"--workload", "zipf", "--seed", "99999999999"},
         "seed must be a whole number in [0, 4294967296]"},
        {"Requests",
         {"--workload", "zipf", "--requests", "99999999999"},
         "requests must be a whole number in [1, 4294967296]"},
        {"SeedBeyond64Bits",
         {"--workload", "zipf", "--seed", "99999999999999999999999"},
         "--seed is too large: \"99999999999999999999999\" (the limit is 18446744073709551615)"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
}

const std::vector<std::string> SMALL_RUN = {
    "--workload", "zipf:keys=300,requests=2000", "--sizes", "16", "--policies", "lru,corvane",
    "--no-bound"};

// An output that cannot be opened fails the run before it simulates, with
// the reason.
TEST_F(Cli, RefusesUnwritableOutputsBeforeSimulating) {
    struct Case {
        const char* flag;
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"--json", "{dir}/missing/x.json", "No such file or directory"},
        {"--csv", "{dir}/missing/x.csv", "No such file or directory"},
        {"--json", "{dir}", "Is a directory"},
        {"--csv", "{dir}/", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.file);
        std::vector<std::string> args = SMALL_RUN;
        args.insert(args.end(), {c.flag, c.file});
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        std::string file = c.file;
        file.replace(0, 5, m_dir.string());
        EXPECT_NE(outcome.err.find("cannot write " + file + ": " + c.reason), std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

// A write that fails part way (here past a 512-byte file size limit) names
// the reason and removes the partial file; the outputs written before it
// stay.
TEST_F(Cli, RemovesAPartlyWrittenOutput) {
    std::vector<std::string> args = SMALL_RUN;
    args.insert(args.end(), {"--quiet", "--csv", "{dir}/small.csv", "--json", "{dir}/large.json"});
    const Outcome limited = run(args, 512);
    EXPECT_EQ(limited.status, 1) << limited.err;
    EXPECT_NE(limited.err.find("cannot write " + path("large.json").string() + ": File too large"),
              std::string::npos)
        << limited.err;
    EXPECT_FALSE(std::filesystem::exists(path("large.json")));
    const std::string csv = read_file(path("small.csv"));
    EXPECT_LT(csv.size(), 512u);
    EXPECT_NE(csv.find(",LRU,ok,"), std::string::npos) << csv;

    // The same run without the limit writes both.
    const Outcome whole = run(args);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(read_file(path("small.csv")), csv);
    EXPECT_GT(std::filesystem::file_size(path("large.json")), 512u);
}

// Policies go by their display name with hyphens for spaces; the help and
// the refusal of an unknown name list them.
TEST_F(Cli, NamesPoliciesAsTheyAreDisplayed) {
    const Outcome ran =
        run({"--workload", "zipf:keys=2000,requests=30000", "--sizes", "5%", "--policies",
             "W-TinyLFU-HC,w-tinylfu", "--no-bound", "--quiet", "--csv", "{dir}/run.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string csv = read_file(path("run.csv"));
    const size_t hc = csv.find(",W-TinyLFU HC,ok,");
    const size_t fixed = csv.find(",W-TinyLFU,ok,");
    EXPECT_NE(hc, std::string::npos) << csv;
    EXPECT_NE(fixed, std::string::npos) << csv;
    EXPECT_LT(hc, fixed) << "rows follow the order asked for";

    const Outcome unknown = run({"--workload", "zipf", "--policies", "w-tinylfu hc"});
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_NE(
        unknown.err.find(
            "unknown policy \"w-tinylfu hc\" (lru, fifo, lfu, arc, w-tinylfu, w-tinylfu-hc, "),
        std::string::npos)
        << unknown.err;
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("w-tinylfu-hc (a hill-climbing window)"), std::string::npos)
        << help.out;
}

// The controller's options: refused unless well formed, recorded in the JSON
// (the defaults too), and reaching the controller.
TEST_F(Cli, GhostCapAndSaltsAreCheckedRecordedAndApplied) {
    const Refusal refusals[] = {
        {"CapZero",
         {"--workload", "zipf", "--ghost-cap", "0"},
         "--ghost-cap needs a positive multiple of 16, got 0"},
        {"CapNotMultiple",
         {"--workload", "zipf", "--ghost-cap", "1000"},
         "--ghost-cap needs a positive multiple of 16, got 1000"},
        {"CapNotANumber",
         {"--workload", "zipf", "--ghost-cap", "big"},
         "--ghost-cap needs a whole number, got \"big\""},
        {"SaltMissing", {"--workload", "zipf", "--sampling-salt"}, "--sampling-salt needs a value"},
        {"SaltNegative",
         {"--workload", "zipf", "--sampling-salt", "-1"},
         "--sampling-salt needs a whole number, got \"-1\""},
        {"SketchSaltTooLarge",
         {"--workload", "zipf", "--sketch-salt", "4294967254"},
         "--sketch-salt needs at most 4294967253"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }

    // 2,000 distinct keys at 25%: 512 entries, whose uncapped ghosts are 128.
    const std::vector<std::string> run_args = {"--workload", "zipf:s=0.8,keys=2000,requests=30000",
                                               "--costs",    "pareto",
                                               "--sizes",    "25%",
                                               "--policies", "corvane",
                                               "--no-bound", "--quiet"};
    struct Variant {
        const char* name;
        std::vector<std::string> flags;
        std::string recorded;
    };
    const std::string default_cap = std::to_string(corvane::EngineOptions{}.max_ghost_capacity);
    const Variant variants[] = {
        {"defaults",
         {},
         "\"engine\": {\"max_ghost_capacity\": " + default_cap +
             ", \"sampling_salt\": 0, \"sketch_salt\": 0"},
        {"cap at the ghosts",
         {"--ghost-cap", "128"},
         "\"engine\": {\"max_ghost_capacity\": 128, \"sampling_salt\": 0, \"sketch_salt\": 0"},
        {"cap below",
         {"--ghost-cap", "32"},
         "\"engine\": {\"max_ghost_capacity\": 32, \"sampling_salt\": 0, \"sketch_salt\": 0"},
        {"salt",
         {"--sampling-salt", "18446744073709551615"},
         "\"engine\": {\"max_ghost_capacity\": " + default_cap +
             ", \"sampling_salt\": 18446744073709551615, \"sketch_salt\": 0"},
        {"sketch salt",
         {"--sketch-salt", "3"},
         "\"engine\": {\"max_ghost_capacity\": " + default_cap +
             ", \"sampling_salt\": 0, \"sketch_salt\": 3"},
        {"reference design", {"--tuning", "none"}, "\"sketch_salt\": 0, \"tuning\": \"none\"}"},
        {"one option", {"--tuning", "lru-door"}, "\"tuning\": \"lru-door\"}"},
    };
    std::vector<std::string> csvs;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        std::vector<std::string> args = run_args;
        args.insert(args.end(), v.flags.begin(), v.flags.end());
        args.insert(args.end(), {"--json", "{dir}/run.json", "--csv", "{dir}/run.csv"});
        const Outcome outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const std::string json = read_file(path("run.json"));
        EXPECT_NE(json.find(v.recorded), std::string::npos) << json.substr(0, 200);
        csvs.push_back(read_file(path("run.csv")));
    }
    // A cap the ghosts do not exceed changes nothing; a binding cap and
    // another salt change the sample, and with it the results; another
    // sketch salt changes the main cache's hashing (512 entries).
    EXPECT_EQ(csvs[1], csvs[0]);
    EXPECT_NE(csvs[2], csvs[0]);
    EXPECT_NE(csvs[3], csvs[0]);
    EXPECT_NE(csvs[4], csvs[0]);
    // The package's policy is not the reference design's here.
    EXPECT_NE(csvs[5], csvs[0]);
    EXPECT_NE(csvs[6], csvs[5]);
}

TEST_F(Cli, TuningIsCheckedAndTheReferenceRunsWithoutIt) {
    for (const char* bad :
         {"door", "lru-door,", "confidence=", "confidence=-1", "confidence=x", "period=0",
          "sketch-width=3", "door-age=-1", "door-age=1.5x", "all,door-age=", "early-confidence=-1",
          "stale-count=-1", "recount=-1", "recount=17"}) {
        SCOPED_TRACE(bad);
        const Outcome outcome = run({"--workload", "loop", "--tuning", bad});
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find("tuning"), std::string::npos) << outcome.err;
    }
    // corvane-reference is corvane with no options, whatever --tuning says
    // (with unit costs: corvane scales costs as the package does, which
    // changes rankings only where fractional costs truncate alike);
    // counting operations changes nothing where time is one tick per request.
    const std::vector<std::string> common = {"--workload", "loop:keys=3000,requests=40000",
                                             "--costs",    "unit",
                                             "--sizes",    "5%,25%",
                                             "--no-bound", "--quiet"};
    auto hits_of = [&](std::vector<std::string> extra, const char* policy) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--csv", "{dir}/run.csv"});
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        std::string rows;
        std::istringstream csv(read_file(path("run.csv")));
        for (std::string line; std::getline(csv, line);) {
            if (line.find(std::string(",") + policy + ",") != std::string::npos) {
                // The figures, after the policy's name.
                rows += line.substr(line.find(policy) + std::string(policy).size()) + "\n";
            }
        }
        return rows;
    };
    const std::string reference = hits_of({"--policies", "corvane-reference"}, "Corvane-reference");
    ASSERT_FALSE(reference.empty());
    const std::string none = hits_of({"--policies", "corvane", "--tuning", "none"}, "Corvane");
    EXPECT_EQ(reference, none);
    EXPECT_EQ(
        hits_of({"--policies", "corvane", "--tuning", "lru-door,refuse-ties"}, "Corvane"),
        hits_of({"--policies", "corvane", "--tuning", "lru-door,refuse-ties,count-operations"},
                "Corvane"));
    // all is the default, and items after it change the package's options:
    // door-age=0 leaves the others as they are.
    const std::string tuned = hits_of({"--policies", "corvane"}, "Corvane");
    EXPECT_EQ(hits_of({"--policies", "corvane", "--tuning", "all"}, "Corvane"), tuned);
    EXPECT_EQ(hits_of({"--policies", "corvane", "--tuning", "all,door-age=0"}, "Corvane"),
              hits_of({"--policies", "corvane", "--tuning",
                       "refuse-ties,lru-door,open-last-door,discount-newcomer,sketch-width=4,"
                       "adapt-baseline,"
                       "confidence=1,"
                       "early-confidence=3,count-operations,stale-age=2,stale-count=3,"
                       "recount=0.25"},
                      "Corvane"));
}

}  // namespace
