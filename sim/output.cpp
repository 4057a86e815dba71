/*
 * Turns simulation results into a text table, CSV, JSON or a throughput summary. The writers walk
 * runs, then sizes, then policies, and take the derived ratios of each policy from metrics_of,
 * which looks up the LRU and Belady results of the same size. CSV and JSON print numbers through
 * num, which keeps the exact double, while the table and the summary round through format. A value
 * that cannot be computed stays an empty optional until a writer renders it: a dash in the table,
 * an empty CSV field, null in JSON. Nothing is kept between calls.
 */
#include "sim/output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

namespace corvane::sim {

namespace {

// Shortest decimal that reads back as the same double.
std::string num(double v) {
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // the conversion always fits and error needs no check.
    char buf[32];
    const auto [end, error] = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, end);
}

// Only a missing value becomes `absent`; an infinite or NaN one is still printed as text, where
// the JSON helpers would give null.
std::string num_or(const std::optional<double>& v, const char* absent) {
    return v ? num(*v) : absent;
}

// JSON has no infinity or NaN; such a number, like a missing one, is null.
std::string json_num(double v) {
    return std::isfinite(v) ? num(v) : "null";
}
std::string json_num_or_null(const std::optional<double>& v) {
    return v ? json_num(*v) : "null";
}

// printf into a string of whatever length the result needs: a cost near the
// largest double takes 309 digits before the point.
[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...) {
    std::va_list args;
    va_start(args, pattern);
    // The measuring call below consumes args, so the second pass needs its own copy, taken before
    // that call.
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    // A negative length reports a formatting error; it gives an empty string, as an empty result
    // does.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        // The size passed counts the terminating zero, which lands on the string's own terminator.
        // Passing text.size() alone would cut off the last character.
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    }
    va_end(again);
    return text;
}

std::string fixed(double v, int decimals) {
    return format("%.*f", decimals, v);
}

// Takes a fraction, not a percentage: 0.256 prints as 25.6. The one decimal is for reading; CSV
// and JSON keep the full fraction.
std::string percent_or_dash(const std::optional<double>& v) {
    return v ? fixed(100.0 * *v, 1) : "-";
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// a,"b" becomes "a,""b""". Plain names come out unchanged.
std::string csv_field(std::string_view s) {
    if (s.find_first_of(",\"\n") == std::string_view::npos) {
        return std::string(s);
    }
    std::string out = "\"";
    for (const char c : s) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// The pointer refers into size.policies, so it is valid only while that vector lives unchanged.
// Null means that the policy was not run at this size.
const PolicyResult* find(const SizeResult& size, PolicyKind kind) {
    for (const PolicyResult& p : size.policies) {
        if (p.kind == kind) {
            return &p;
        }
    }
    return nullptr;
}

// Empty when whole is zero, as for a trace whose requests all cost nothing, so that no writer
// prints the result of a division by zero.
std::optional<double> ratio(double part, double whole) {
    return whole > 0.0 ? std::optional<double>(part / whole) : std::nullopt;
}

// A run too short for the clock to measure has zero seconds and reports 0 rather than infinity.
double per_second(uint64_t requests, double seconds) {
    return seconds > 0.0 ? static_cast<double>(requests) / seconds : 0.0;
}

constexpr const char* BOUND_NAME = "CostOPT";

// (requests, seconds) per policy over every run and size.
std::map<PolicyKind, std::pair<uint64_t, double>> throughput_totals(
    const std::vector<WorkloadResult>& results) {
    // A run's requests count once for each size the policy replayed: 1000 requests at three sizes
    // add 3000, matching the three times summed beside them. The map also fixes the output order
    // to that of PolicyKind, whatever order the results came in.
    std::map<PolicyKind, std::pair<uint64_t, double>> totals;
    for (const WorkloadResult& run : results) {
        for (const SizeResult& size : run.sizes) {
            for (const PolicyResult& p : size.policies) {
                totals[p.kind].first += run.requests;
                totals[p.kind].second += p.seconds;
            }
        }
    }
    return totals;
}

}  // namespace

// run.requests must be above zero for hit_ratio to mean anything. Both gaps start from LRU at the
// same size, but the hit gap ends at Belady and the cost gap at the offline bound, so one can be
// present without the other: a skipped bound empties only cost_gap_closed.
PolicyMetrics metrics_of(const WorkloadResult& run, const SizeResult& size,
                         const PolicyResult& policy) {
    PolicyMetrics m;
    m.hit_ratio = static_cast<double>(policy.hits) / static_cast<double>(run.requests);
    m.miss_cost_ratio = ratio(policy.miss_cost, run.total_cost);
    const PolicyResult* lru = find(size, PolicyKind::LRU);
    const PolicyResult* belady = find(size, PolicyKind::BELADY);
    if (lru != nullptr && belady != nullptr) {
        m.hit_gap_closed =
            gap_closed(static_cast<double>(policy.hits), static_cast<double>(lru->hits),
                       static_cast<double>(belady->hits));
    }
    if (lru != nullptr && size.bound) {
        m.cost_gap_closed = gap_closed(policy.miss_cost, lru->miss_cost, size.bound->miss_cost);
    }
    return m;
}

void write_table(std::ostream& out, const std::vector<WorkloadResult>& results, bool timing) {
    for (const WorkloadResult& run : results) {
        // The total cost is printed exactly even here, where the rows below round theirs.
        out << run.trace_name << " / " << cost_model_name(run.cost_model) << ": " << run.requests
            << " requests, " << run.distinct << " distinct keys, total cost " << num(run.total_cost)
            << "\n";
        out << format("  %9s  %-10s %7s %14s %7s %8s %8s%s\n", "capacity", "policy", "hit%",
                      "miss cost", "cost%", "gap-hit%", "gap-cost%", timing ? "   Mreq/s" : "");
        for (const SizeResult& size : run.sizes) {
            for (const PolicyResult& p : size.policies) {
                const PolicyMetrics m = metrics_of(run, size, p);
                // Collects the optional trailing parts, so the fixed columns keep one format
                // string. The speed is in millions: 5,000,000 requests in 2 s print as 2.50.
                std::string extra;
                if (timing) {
                    extra = format(" %9.2f", per_second(run.requests, p.seconds) / 1e6);
                }
                if (is_corvane(p.kind)) {
                    extra += "  (" + std::to_string(p.adaptations) + " adaptations)";
                }
                // The casts match %llu whatever type uint64_t is on the platform. The temporary
                // strings behind c_str() live until the end of this full expression, which is
                // after format has copied them.
                out << format("  %9llu  %-10s %7s %14s %7s %8s %8s",
                              static_cast<unsigned long long>(size.capacity),
                              std::string(policy_name(p.kind)).c_str(),
                              fixed(100.0 * m.hit_ratio, 2).c_str(), fixed(p.miss_cost, 1).c_str(),
                              percent_or_dash(m.miss_cost_ratio).c_str(),
                              percent_or_dash(m.hit_gap_closed).c_str(),
                              percent_or_dash(m.cost_gap_closed).c_str())
                    << extra << "\n";
            }
            // The bound's row stops after cost%, as gap and speed columns apply to policies. A
            // size with neither a bound nor a skip mark gets no row.
            if (size.bound) {
                out << format(
                    "  %9llu  %-10s %7s %14s %7s\n", static_cast<unsigned long long>(size.capacity),
                    BOUND_NAME,
                    fixed(100.0 * static_cast<double>(size.bound->hits) /
                              static_cast<double>(run.requests),
                          2)
                        .c_str(),
                    fixed(size.bound->miss_cost, 1).c_str(),
                    percent_or_dash(ratio(size.bound->miss_cost, run.total_cost)).c_str());
            } else if (size.bound_skipped) {
                out << format("  %9llu  %-10s skipped (too large for the solver)\n",
                              static_cast<unsigned long long>(size.capacity), BOUND_NAME);
            }
        }
        out << "\n";
    }
}

void write_csv(std::ostream& out, const std::vector<WorkloadResult>& results, bool timing) {
    out << "trace,cost_model,requests,distinct_keys,total_cost,requested_size,capacity,policy,"
           "status,hits,"
           "hit_ratio,miss_cost,miss_cost_ratio,hit_gap_closed,cost_gap_closed,adaptations";
    // The two timing columns come last, so the first sixteen keep their positions with and without
    // timing.
    out << (timing ? ",seconds,requests_per_second\n" : "\n");
    for (const WorkloadResult& run : results) {
        // The columns shared by all rows of a run are built once, and those of a size are appended
        // below. Each piece ends in its own comma, so a row can continue directly with the policy
        // name.
        const std::string prefix = csv_field(run.trace_name) + "," +
                                   std::string(cost_model_name(run.cost_model)) + "," +
                                   std::to_string(run.requests) + "," +
                                   std::to_string(run.distinct) + "," + num(run.total_cost) + ",";
        for (const SizeResult& size : run.sizes) {
            const std::string sized =
                prefix + std::to_string(size.requested) + "," + std::to_string(size.capacity) + ",";
            for (const PolicyResult& p : size.policies) {
                const PolicyMetrics m = metrics_of(run, size, p);
                out << sized << policy_name(p.kind) << ",ok," << p.hits << "," << num(m.hit_ratio)
                    << "," << num(p.miss_cost) << "," << num_or(m.miss_cost_ratio, "") << ","
                    << num_or(m.hit_gap_closed, "") << "," << num_or(m.cost_gap_closed, "") << ",";
                // The comma before this column is already written, so other policies leave the
                // field empty instead of shifting the timing columns.
                if (is_corvane(p.kind)) {
                    out << p.adaptations;
                }
                if (timing) {
                    out << "," << num(p.seconds) << "," << num(per_second(run.requests, p.seconds));
                }
                out << "\n";
            }
            if (size.bound || size.bound_skipped) {
                out << sized << BOUND_NAME;
                if (size.bound) {
                    // The three closing commas leave both gap fields and adaptations empty, which
                    // fills the row up to column sixteen.
                    out << ",ok," << size.bound->hits << ","
                        << num(static_cast<double>(size.bound->hits) /
                               static_cast<double>(run.requests))
                        << "," << num(size.bound->miss_cost) << ","
                        << num_or(ratio(size.bound->miss_cost, run.total_cost), "") << ",,,";
                } else {
                    // Seven commas after the status stand for the seven empty fields from hits to
                    // adaptations; a new column in the header needs one more here and in the
                    // branch above.
                    out << ",skipped,,,,,,,";
                }
                if (timing) {
                    // The solver's time is reported without a request rate, so the last field
                    // stays empty.
                    out << "," << num(size.bound_seconds) << ",";
                }
                out << "\n";
            }
        }
    }
}

void write_json(std::ostream& out, const std::vector<WorkloadResult>& results, bool timing,
                double wall_seconds, const EngineOptions& engine) {
    out << "{\n  \"tool\": \"corvane-sim\",\n  \"engine\": {\"max_ghost_capacity\": "
        << engine.max_ghost_capacity << ", \"sampling_salt\": " << engine.sampling_salt
        << ", \"sketch_salt\": " << engine.sketch_salt
        << ", \"tuning\": " << json_string(tuning_name(engine)) << "},\n  \"runs\": [";
    for (size_t ri = 0; ri < results.size(); ++ri) {
        const WorkloadResult& run = results[ri];
        // The separator goes before each element but the first, so no trailing comma can appear
        // and an empty list is still valid JSON. The nested lists below do the same.
        out << (ri ? ",\n" : "\n") << "    {\"trace\": " << json_string(run.trace_name)
            << ", \"cost_model\": " << json_string(cost_model_name(run.cost_model))
            << ", \"requests\": " << run.requests << ", \"distinct_keys\": " << run.distinct
            << ", \"total_cost\": " << json_num(run.total_cost) << ",\n     \"sizes\": [";
        for (size_t si = 0; si < run.sizes.size(); ++si) {
            const SizeResult& size = run.sizes[si];
            out << (si ? ",\n" : "\n") << "      {\"requested\": " << size.requested
                << ", \"capacity\": " << size.capacity << ", \"bound\": ";
            // Three states stay distinct for a reader: an object with numbers, an object saying
            // only that the solver skipped the size, and null when no bound was recorded.
            if (size.bound) {
                out << "{\"status\": \"ok\", \"hits\": " << size.bound->hits << ", \"hit_ratio\": "
                    << json_num(static_cast<double>(size.bound->hits) /
                                static_cast<double>(run.requests))
                    << ", \"miss_cost\": " << json_num(size.bound->miss_cost)
                    << ", \"miss_cost_ratio\": "
                    << json_num_or_null(ratio(size.bound->miss_cost, run.total_cost));
                if (timing) {
                    out << ", \"seconds\": " << json_num(size.bound_seconds);
                }
                out << "}";
            } else if (size.bound_skipped) {
                out << "{\"status\": \"skipped\"}";
            } else {
                out << "null";
            }
            out << ",\n       \"policies\": [";
            for (size_t pi = 0; pi < size.policies.size(); ++pi) {
                const PolicyResult& p = size.policies[pi];
                const PolicyMetrics m = metrics_of(run, size, p);
                out << (pi ? ",\n" : "\n")
                    << "        {\"policy\": " << json_string(policy_name(p.kind))
                    << ", \"hits\": " << p.hits << ", \"hit_ratio\": " << json_num(m.hit_ratio)
                    << ", \"miss_cost\": " << json_num(p.miss_cost)
                    << ", \"miss_cost_ratio\": " << json_num_or_null(m.miss_cost_ratio)
                    << ", \"hit_gap_closed\": " << json_num_or_null(m.hit_gap_closed)
                    << ", \"cost_gap_closed\": " << json_num_or_null(m.cost_gap_closed);
                if (timing) {
                    out << ", \"seconds\": " << json_num(p.seconds) << ", \"requests_per_second\": "
                        << json_num(per_second(run.requests, p.seconds));
                }
                if (is_corvane(p.kind)) {
                    out << ",\n         \"adaptations\": " << p.adaptations
                        << ", \"allocation\": {\"blocks\": [\"FIFO\", \"ALRU\", \"CA-LFU\"], "
                           "\"samples\": [";
                    // Each sample is [request, quanta...], with the three quanta in the order of
                    // the names in "blocks".
                    for (size_t ti = 0; ti < p.timeline.size(); ++ti) {
                        const auto& sample = p.timeline[ti];
                        out << (ti ? ", " : "") << "[" << sample.request << ", " << sample.quanta[0]
                            << ", " << sample.quanta[1] << ", " << sample.quanta[2] << "]";
                    }
                    out << "]}";
                }
                out << "}";
            }
            out << "\n       ]}";
        }
        out << "\n     ]}";
    }
    out << "\n  ]";
    if (timing) {
        out << ",\n  \"wall_seconds\": " << json_num(wall_seconds) << ",\n  \"throughput\": [";
        const auto totals = throughput_totals(results);
        // A map iterator has no index to test, so a flag marks the first element.
        bool first = true;
        for (const auto& [kind, total] : totals) {
            out << (first ? "\n" : ",\n") << "    {\"policy\": " << json_string(policy_name(kind))
                << ", \"requests\": " << total.first << ", \"seconds\": " << json_num(total.second)
                << ", \"requests_per_second\": " << json_num(per_second(total.first, total.second))
                << "}";
            first = false;
        }
        out << "\n  ]";
    }
    out << "\n}\n";
}

// Has no timing switch: its output always depends on measured seconds and so differs between
// otherwise identical runs.
void write_throughput(std::ostream& out, const std::vector<WorkloadResult>& results) {
    const auto totals = throughput_totals(results);
    out << "throughput (requests per second, all runs):\n";
    for (const auto& [kind, total] : totals) {
        out << format("  %-10s %12.0f  (%llu requests in %.2f s)\n",
                      std::string(policy_name(kind)).c_str(), per_second(total.first, total.second),
                      static_cast<unsigned long long>(total.first), total.second);
    }
}

}  // namespace corvane::sim
