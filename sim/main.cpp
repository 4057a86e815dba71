// corvane-sim: replays traces through the engine's controller and baseline
// policies and reports hit ratio and miss cost per policy and cache size.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cost_model.h"
#include "sim/output.h"
#include "sim/runner.h"
#include "sim/trace_io.h"
#include "sim/workloads.h"

namespace {

using namespace corvane::sim;

// parse_args prints this text unchanged for --help. The defaults it quotes for requests, seed,
// sizes, policies, threads and allocation samples are typed in by hand, so a changed initializer
// in Options needs the same change here.
constexpr const char* USAGE = R"(usage: corvane-sim [options]

Inputs (at least one; each is run with every cost model):
  --trace PATH         a trace: PATH.csv is text ("key" or "key,cost" per
                       line), anything else gzip of big-endian int32 keys
  --trace-dir DIR      every *.trc.bin.gz file in DIR, in name order
  --workload DESC      a synthetic workload, "kind[:name=value,...]":
                         zipf:s=0.8,keys=100000
                         loop:keys=10000,share=0.11,noise=0.2
                         scan:s=1.0,keys=30000,period=10000,length=2000
                         shift:s=0.9,hot=10000,phase=50000,fresh=0.1,window=1000
  --requests N         requests of a workload without requests= (1000000)
  --seed N             seed of a workload without seed= (1)

Replay:
  --costs LIST         cost models: trace, unit, pareto, anti, classes
                       (default: trace when every input records costs,
                       otherwise unit)
  --sizes LIST         cache sizes, "P%" of the distinct keys or entries
                       (default 1%,2%,5%,10%,25%); every policy gets the
                       controller's rounding (a multiple of 16)
  --policies LIST      lru, fifo, lfu, arc, w-tinylfu (a fixed 1% window),
                       w-tinylfu-hc (a hill-climbing window), gdsf, corvane,
                       corvane-reference, belady, online (all but belady) or
                       all (default all)
  --no-bound           skip the offline minimum miss cost (min-cost flow)
  --bound-max-requests N  skip it, reported as such, on traces longer than N
  --threads N          worker threads (default 2)
  --allocation-samples N  Corvane allocation samples per run (default 100)
  --ghost-cap N        Corvane's largest ghost capacity, a positive multiple
                       of 16 (default: the engine's); larger ghosts are capped
                       and sample keys at the rate N / capacity
  --sampling-salt S    seed of Corvane's key-sampling hash (default 0, the
                       engine's); other salts draw other samples of keys
  --sketch-salt S      added to the seed of the row multipliers of Corvane's
                       frequency sketches above 256 entries (default 0, the
                       engine's); other salts hash keys into other columns
  --tuning LIST        Corvane's policy options: all (default, the
                       package's policy), none (the reference design), or a
                       list of all, refuse-ties, lru-door, open-last-door,
                       discount-newcomer, adapt-baseline, count-operations,
                       confidence=Z,
                       early-confidence=Z,
                       sketch-width=W, door-age=K, stale-age=K,
                       stale-count=N, recount=S, each over the ones before
                       (all,door-age=0 is the package's policy without
                       the door's age);
                       corvane-reference always runs none

Output:
  --csv FILE           one row per trace, cost model, size and policy
  --json FILE          everything, with Corvane's allocation timelines
  --timing             add wall-clock seconds and requests per second
                       (the outputs are otherwise identical run to run)
  --quiet              no table on standard output
)";

// Values as given on the command line. Sizes, policies and costs stay text here, and main parses
// them later; costs must wait longest, because their default depends on the loaded inputs.
struct Options {
    std::vector<std::string> traces;
    std::vector<std::string> workloads;
    // Empty means the option was not given, and parse_costs then picks the model from the inputs.
    std::string costs;
    std::string sizes = "1%,2%,5%,10%,25%";
    std::string policies = "all";
    uint64_t requests = 1'000'000;
    uint64_t seed = 1;
    unsigned threads = 2;
    uint64_t allocation_samples = 100;
    // Starts from the tuned policy. --ghost-cap, --sampling-salt, --sketch-salt and --tuning then
    // edit this one object in the order they appear on the command line.
    corvane::EngineOptions engine = corvane::EngineOptions::tuned();
    bool bound = true;
    uint64_t bound_max_requests = 0;
    bool timing = false;
    bool quiet = false;
    std::string csv;
    std::string json;
};

// A separate type lets main add the --help hint. Since it derives from std::runtime_error, its
// handler must come before the one for std::exception, or a bad option would exit with 1 instead
// of 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Accepts decimal digits only: from_chars takes no leading space or plus sign, and none of its
// unsigned forms takes a minus. The flag is passed in just to name the option in the message.
uint64_t parse_count(std::string_view flag, std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars still consumes all the digits, so reaching the end of the text shows
    // that it was a number, just too large. An overlong number with trailing letters falls through
    // to the next check.
    if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
        throw UsageError(std::string(flag) + " is too large: \"" + std::string(text) +
                         "\" (the limit is " + std::to_string(UINT64_MAX) + ")");
    }
    // The end test rejects partly numeric text: for "12k" from_chars succeeds with 12 but stops at
    // the k.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        throw UsageError(std::string(flag) + " needs a whole number, got \"" + std::string(text) +
                         "\"");
    }
    return value;
}

// Looks at the directory itself and does not descend into subdirectories.
std::vector<std::string> traces_in(const std::string& dir) {
    std::vector<std::string> paths;
    // With an error code the iterator's constructor does not throw; on failure it equals the end
    // iterator, so the loop body is skipped and the error is reported below. Errors while
    // advancing still throw filesystem_error, which main turns into exit status 1.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.ends_with(".trc.bin.gz")) {
            paths.push_back(entry.path().string());
        }
    }
    // Tested before the empty check, or an unreadable directory would be reported as one without
    // traces.
    if (error) {
        throw UsageError("--trace-dir " + dir + ": " + error.message());
    }
    if (paths.empty()) {
        throw UsageError("--trace-dir " + dir + ": no *.trc.bin.gz files");
    }
    // Directory iteration order is unspecified; sorting keeps the order of inputs, and so of
    // results, the same between runs.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Reads arguments from left to right. --trace, --trace-dir and --workload accumulate, while a
// repeated option with a single value replaces the earlier one.
Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances the loop's own i through the reference capture, so the loop steps past the
        // value. Call it once per option: a second call would consume the next argument. The value
        // is taken as it stands, even when it starts with dashes, so "--csv --quiet" names a file
        // "--quiet".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        // Takes effect when reached: a bad option before it is still reported as an error, and
        // anything after it is not looked at.
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        } else if (arg == "--trace") {
            o.traces.push_back(value());
        } else if (arg == "--trace-dir") {
            for (std::string& path : traces_in(value())) {
                o.traces.push_back(std::move(path));
            }
        } else if (arg == "--workload") {
            o.workloads.push_back(value());
        } else if (arg == "--costs") {
            o.costs = value();
        } else if (arg == "--sizes") {
            o.sizes = value();
        } else if (arg == "--policies") {
            o.policies = value();
        } else if (arg == "--requests") {
            o.requests = parse_count(arg, value());
        } else if (arg == "--seed") {
            o.seed = parse_count(arg, value());
        } else if (arg == "--threads") {
            // Out-of-range counts are clamped, not rejected: 0 becomes 1 and 1000 becomes 64.
            // Clamping in 64 bits before the cast matters, because 2^32 narrowed first would turn
            // into 0.
            o.threads =
                static_cast<unsigned>(std::clamp<uint64_t>(parse_count(arg, value()), 1, 64));
        } else if (arg == "--allocation-samples") {
            o.allocation_samples = parse_count(arg, value());
        } else if (arg == "--ghost-cap") {
            o.engine.max_ghost_capacity = parse_count(arg, value());
            const uint64_t cap = o.engine.max_ghost_capacity;
            // Zero needs its own test because 0 % n is 0. With the multiple of 16 named in the
            // usage text, 48 passes and 40, which leaves 8, is refused.
            if (cap == 0 || cap % corvane::NUM_QUANTA != 0) {
                throw UsageError("--ghost-cap needs a positive multiple of " +
                                 std::to_string(corvane::NUM_QUANTA) + ", got " +
                                 std::to_string(cap));
            }
        } else if (arg == "--sampling-salt") {
            o.engine.sampling_salt = parse_count(arg, value());
        } else if (arg == "--sketch-salt") {
            o.engine.sketch_salt = parse_count(arg, value());
            // Keeps the salt plus 42 within 32 bits: the largest accepted value, 4294967253, gives
            // exactly UINT32_MAX.
            if (o.engine.sketch_salt > UINT32_MAX - 42) {
                throw UsageError("--sketch-salt needs at most " + std::to_string(UINT32_MAX - 42));
            }
        } else if (arg == "--tuning") {
            // Bad tuning text arrives as std::invalid_argument and is rethrown as UsageError to
            // get the --help hint. A missing value already throws UsageError, which this handler
            // does not match, so it passes through unchanged.
            try {
                set_tuning(o.engine, value());
            } catch (const std::invalid_argument& e) {
                throw UsageError(e.what());
            }
        } else if (arg == "--bound-max-requests") {
            o.bound_max_requests = parse_count(arg, value());
        } else if (arg == "--no-bound") {
            o.bound = false;
        } else if (arg == "--timing") {
            o.timing = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--csv") {
            o.csv = value();
        } else if (arg == "--json") {
            o.json = value();
        } else {
            throw UsageError("unknown option \"" + std::string(arg) + "\"");
        }
    }
    // Can only be decided after the loop, since inputs may stand anywhere among the options.
    if (o.traces.empty() && o.workloads.empty()) {
        throw UsageError("give at least one --trace, --trace-dir or --workload");
    }
    return o;
}

// Needs the loaded inputs for the default. An explicit list keeps its order and its duplicates, so
// "unit,unit" replays each input twice.
std::vector<CostModel> parse_costs(const std::string& list, const std::vector<Trace>& inputs) {
    if (list.empty()) {
        // One model serves all inputs, so a single trace without costs moves every input to UNIT.
        // all_of is true for an empty range, but parse_args has already refused a run without
        // inputs.
        const bool all_costed = std::all_of(inputs.begin(), inputs.end(),
                                            [](const Trace& t) { return !t.costs.empty(); });
        return {all_costed ? CostModel::TRACE : CostModel::UNIT};
    }
    std::vector<CostModel> models;
    // The bound is inclusive so that a trailing comma yields an empty last name instead of being
    // ignored: "unit," has size 5, gives "unit" for 0 to 4, then continues at 5 with "". When no
    // comma is left, min turns npos into the end of the list.
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(',', at), list.size());
        models.push_back(parse_cost_model(std::string_view(list).substr(at, end - at)));
        at = end + 1;
    }
    return models;
}

// Takes the error number as an argument so that callers can save errno before other calls
// overwrite it. Zero means the stream failed without a system error to name.
std::runtime_error write_error(const std::string& path, int error) {
    return std::runtime_error("cannot write " + path + ": " +
                              (error != 0 ? std::strerror(error) : "write error"));
}

// Throws, with the reason, when `path` cannot be opened for writing, so that
// the run fails before it simulates rather than after. Neither an existing
// file nor the directory is changed: an existing file is opened without
// truncation, and a file created here is removed again.
void check_writable(const std::string& path) {
    // With O_EXCL the open succeeds only if this call created the file, so the unlink below cannot
    // remove one that was there before.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return;
    }
    // Only an existing path gets the second try. For other failures, such as a missing directory,
    // errno still holds the reason when it is thrown below.
    if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
    }
    throw write_error(path, errno);
}

// A file that fails part way is removed, unless it is not a regular file
// (a device, a pipe, a symbolic link).
void write_file(const std::string& path, const auto& writer) {
    // A stream need not set errno when it fails, so a value left from an earlier call could
    // otherwise be reported as the reason.
    errno = 0;
    // Opening truncates, so the earlier contents of an existing file are gone from here on, even
    // if writing fails.
    std::ofstream out(path);
    if (!out) {
        throw write_error(path, errno);
    }
    writer(out);
    // Closing flushes the buffer, and an error such as a full disk may show up only then, so the
    // stream is tested after this call.
    out.close();
    if (!out) {
        // Saved first because the filesystem calls below may change errno.
        const int error = errno;
        std::error_code ignored;
        // symlink_status looks at the path itself; status would follow a link to a regular file,
        // and the link would be removed.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) {
            std::filesystem::remove(path, ignored);
        }
        throw write_error(path, error);
    }
}

}  // namespace

// Works in two stages, each with its own handlers: options and inputs first, then replay and
// output. Exit status is 0 on success, 2 for invalid arguments and 1 for other failures.
int main(int argc, char** argv) {
    Options opts;
    RunOptions run;
    std::vector<Trace> inputs;
    std::vector<CostModel> models;
    try {
        opts = parse_args(argc, argv);
        // An empty path means that output was not asked for. The check precedes loading as well as
        // simulation, since both can take long.
        for (const std::string* output : {&opts.csv, &opts.json}) {
            if (!output->empty()) {
                check_writable(*output);
            }
        }
        run.sizes = parse_sizes(opts.sizes);
        run.policies = parse_policies(opts.policies);
        run.bound = opts.bound;
        run.bound_max_requests = opts.bound_max_requests;
        run.threads = opts.threads;
        run.allocation_samples = opts.allocation_samples;
        run.engine = opts.engine;
        // Workloads come before traces in the inputs, whatever their order on the command line.
        for (const std::string& desc : opts.workloads) {
            inputs.push_back(make_workload(desc, opts.requests, opts.seed));
        }
        for (const std::string& path : opts.traces) {
            inputs.push_back(read_trace(path));
        }
        // Has to follow both loading loops, because the default model depends on whether every
        // input has costs.
        models = parse_costs(opts.costs, inputs);
    } catch (const UsageError& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n(--help lists the options)\n";
        return 2;
    } catch (const std::invalid_argument& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return 1;
    }

    try {
        std::vector<Workload> workloads;
        // Builds one replay per pair of input and cost model, with the models of an input side by
        // side: 3 inputs and 2 models give 6 replays.
        for (const Trace& trace : inputs) {
            for (const CostModel model : models) {
                workloads.push_back(make_replay(trace, model));
            }
        }
        // A steady clock is unaffected by changes to the system time. The interval covers run_all
        // alone, without loading, cost assignment or output.
        const auto start = std::chrono::steady_clock::now();
        const std::vector<WorkloadResult> results = run_all(workloads, run);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        if (!opts.quiet) {
            write_table(std::cout, results, opts.timing);
        }
        // Independent of --quiet, which suppresses only the table.
        if (opts.timing) {
            write_throughput(std::cout, results);
            std::printf("wall time: %.2f s on %u threads\n", seconds, run.threads);
        }
        // The files are written one after the other, so if the JSON fails, a finished CSV stays in
        // place.
        if (!opts.csv.empty()) {
            write_file(opts.csv, [&](std::ostream& out) { write_csv(out, results, opts.timing); });
        }
        if (!opts.json.empty()) {
            write_file(opts.json, [&](std::ostream& out) {
                write_json(out, results, opts.timing, seconds, run.engine);
            });
        }
    } catch (const std::invalid_argument& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
