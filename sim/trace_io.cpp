/*
 * Loads request traces from gzip-compressed binary files or CSV text into memory, and writes the
 * binary form. read_trace picks a reader by extension; both readers name the result through
 * base_name and refuse input that yields no keys. Open, decode and parse failures are thrown as
 * TraceError with the path in front, so a partly filled Trace is dropped during unwinding and does
 * not reach the caller.
 */
#include "sim/trace_io.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "primitives/contract.h"

namespace corvane::sim {

namespace {

// Closes the handle when a throw unwinds the reader or writer. It discards gzclose's result, so
// code that needs that result has to take the handle back first.
struct GzCloser {
    void operator()(gzFile_s* file) const noexcept { gzclose(file); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// zlib reports Z_ERRNO when the file system failed, and the reason is then in errno, so call this
// before anything that could change errno. The other texts belong to the handle and are copied
// here because the handle closes while the exception unwinds.
std::string gz_message(gzFile_s* file) {
    int code = 0;
    const char* text = gzerror(file, &code);
    return code == Z_ERRNO ? std::string(std::strerror(errno)) : std::string(text);
}

// Returns a view into the caller's buffer, valid as long as that buffer is unchanged. '\r' is
// dropped at the back so that lines ending in CRLF parse like the rest.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// ".csv" in any case: people write "TRACE.CSV" as often as "trace.csv".
bool has_csv_suffix(std::string_view name) {
    constexpr std::string_view SUFFIX = ".csv";
    if (name.size() < SUFFIX.size()) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - SUFFIX.size());
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // in a non-ASCII file name.
    return std::equal(tail.begin(), tail.end(), SUFFIX.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

std::string base_name(const std::string& path) {
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // string.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 4 && has_csv_suffix(name)) {
        name.resize(name.size() - 4);
        return name;
    }
    // Longest suffix first: "web.trc.bin.gz" becomes "web", while trying ".gz" first would stop at
    // "web.trc.bin". These match in lower case only, unlike ".csv".
    for (const std::string_view suffix : {".trc.bin.gz", ".bin.gz", ".gz"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    return name;
}

}  // namespace

Trace read_binary_trace(const std::string& path) {
    GzFile file(gzopen(path.c_str(), "rb"));
    if (!file) {
        throw TraceError(path + ": cannot open: " + std::strerror(errno));
    }
    // zlib would pass bytes without a gzip header through as they are, and a
    // text file would become made-up keys. Called before any read, gzdirect
    // looks at the first bytes.
    if (gzdirect(file.get()) != 0) {
        throw TraceError(path +
                         ": not a gzip file (binary traces are gzip; text traces end in .csv)");
    }
    Trace trace{base_name(path), {}, {}};
    std::vector<unsigned char> buffer(1 << 16);
    // Holds the bytes of an unfinished key. It lives outside the read loop so that a key split
    // between two gzread calls is still assembled whole.
    std::array<unsigned char, 4> pending{};
    size_t pending_size = 0;
    for (;;) {
        const int n = gzread(file.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            throw TraceError(path + ": " + gz_message(file.get()));
        }
        if (n == 0) {
            // gzread ends quietly at a stream cut short, and records it.
            int code = Z_OK;
            gzerror(file.get(), &code);
            if (code == Z_BUF_ERROR) {
                throw TraceError(path + ": truncated: the gzip stream ends early (after " +
                                 std::to_string(trace.keys.size()) + " whole keys)");
            }
            break;
        }
        for (int i = 0; i < n; ++i) {
            pending[pending_size++] = buffer[static_cast<size_t>(i)];
            if (pending_size == pending.size()) {
                // The first byte is the most significant: 00 00 01 02 gives 258. Widening to
                // uint32_t before the shift avoids overflowing a signed int when the first byte is
                // 128 or more, and the unsigned word reaches the 64-bit key without sign
                // extension.
                const uint32_t word = uint32_t{pending[0]} << 24 | uint32_t{pending[1]} << 16 |
                                      uint32_t{pending[2]} << 8 | uint32_t{pending[3]};
                trace.keys.push_back(word);
                pending_size = 0;
            }
        }
    }
    // The gzip stream is complete here, but its length is not a multiple of 4: 10 bytes would give
    // 2 keys and 2 trailing bytes.
    if (pending_size != 0) {
        throw TraceError(path + ": ends inside a key (" + std::to_string(pending_size) +
                         " trailing bytes after " + std::to_string(trace.keys.size()) + " keys)");
    }
    if (trace.keys.empty()) {
        throw TraceError(path + ": no requests");
    }
    return trace;
}

void write_binary_trace(const std::string& path, std::span<const uint64_t> keys) {
    GzFile file(gzopen(path.c_str(), "wb"));
    if (!file) {
        throw TraceError(path + ": cannot create: " + std::strerror(errno));
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(keys.size() * 4);
    for (const uint64_t key : keys) {
        CORVANE_ASSERT(key <= UINT32_MAX);
        // Emits the high byte first, the order read_binary_trace assembles; the cast keeps the low
        // 8 bits of each shifted value.
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<unsigned char>(key >> shift));
        }
    }
    size_t written = 0;
    while (written < bytes.size()) {
        // gzwrite takes an unsigned length and returns an int, so writing at most 1 MiB at a time
        // keeps both in range however long the trace is.
        const size_t chunk = std::min<size_t>(bytes.size() - written, 1 << 20);
        if (gzwrite(file.get(), bytes.data() + written, static_cast<unsigned>(chunk)) !=
            static_cast<int>(chunk)) {
            throw TraceError(path + ": " + gz_message(file.get()));
        }
        written += chunk;
    }
    // gzclose flushes the remaining compressed data, so a full disk may show up only here and the
    // result must be checked. Releasing first keeps GzCloser from closing the handle twice. The
    // handle is gone after the call even on failure, so gz_message cannot be used for the error.
    gzFile_s* raw = file.release();
    if (gzclose(raw) != Z_OK) {
        throw TraceError(path + ": cannot finish writing");
    }
}

Trace read_csv_trace(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw TraceError(path + ": cannot open: " + std::strerror(errno));
    }
    Trace trace{base_name(path), {}, {}};
    std::string line;
    // Counts blank lines too, so the number in a message matches the line in a text editor.
    uint64_t line_no = 0;
    bool first = true;
    bool with_costs = false;
    // In request order, as every replay sums the miss costs: a finite total
    // keeps every miss-cost sum of any policy finite too.
    double total_cost = 0.0;
    // Does not return: the code after each call relies on the failed check having left the
    // function.
    auto fail = [&](const std::string& what) {
        throw TraceError(path + ":" + std::to_string(line_no) + ": " + what);
    };
    while (std::getline(in, line)) {
        ++line_no;
        // This view and the fields cut from it point into `line`, which the next getline
        // overwrites; whatever outlives the iteration must be copied.
        const std::string_view text = trim(line);
        if (text.empty()) {
            continue;
        }
        const size_t comma = text.find(',');
        const std::string_view key_field = trim(text.substr(0, comma));
        const bool has_cost = comma != std::string_view::npos;
        const std::string_view cost_field =
            has_cost ? trim(text.substr(comma + 1)) : std::string_view{};
        // The first non-blank line, header or request, settles whether every later line must carry
        // a cost. A header is accepted there and nowhere else; further down, "key" fails as a
        // number.
        if (first) {
            first = false;
            with_costs = has_cost;
            if (key_field == "key") {
                if (has_cost && cost_field != "cost") {
                    fail("header must be \"key\" or \"key,cost\"");
                }
                continue;
            }
        }
        if (has_cost != with_costs) {
            fail(with_costs ? "missing cost (earlier lines have one)"
                            : "unexpected cost (earlier lines have none)");
        }
        uint64_t key = 0;
        // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only
        // the end pointer reveals the rest. A value of 2^64 or more comes back as an error code,
        // and a minus sign is not accepted.
        const auto [key_end, key_error] =
            std::from_chars(key_field.data(), key_field.data() + key_field.size(), key);
        if (key_field.empty() || key_error != std::errc{} ||
            key_end != key_field.data() + key_field.size()) {
            fail("key is not an unsigned 64-bit integer: \"" + std::string(key_field) + "\"");
        }
        trace.keys.push_back(key);
        if (has_cost) {
            // The line was split at its first comma, so "1,2,3" leaves "2,3" here. Testing before
            // the parse gives a more exact message than "not a number".
            if (cost_field.find(',') != std::string_view::npos) {
                fail("more than two fields");
            }
            double cost = 0.0;
            const auto [cost_end, cost_error] =
                std::from_chars(cost_field.data(), cost_field.data() + cost_field.size(), cost);
            if (cost_field.empty() || cost_error != std::errc{} ||
                cost_end != cost_field.data() + cost_field.size()) {
                fail("cost is not a number: \"" + std::string(cost_field) + "\"");
            }
            // from_chars also accepts "inf" and "nan" for a double, so a successful parse is not
            // enough.
            if (!std::isfinite(cost) || cost < 0.0) {
                fail("cost must be finite and >= 0: \"" + std::string(cost_field) + "\"");
            }
            total_cost += cost;
            if (!std::isfinite(total_cost)) {
                fail("the costs up to this line sum to more than the largest double (1.8e308)");
            }
            trace.costs.push_back(cost);
        }
    }
    // getline ends the loop on a read error just as at end of file; without this test a partial
    // trace would pass as complete.
    if (in.bad()) {
        throw TraceError(path + ": read error");
    }
    if (trace.keys.empty()) {
        throw TraceError(path + ": no requests");
    }
    return trace;
}

Trace read_trace(const std::string& path) {
    return has_csv_suffix(path) ? read_csv_trace(path) : read_binary_trace(path);
}

}  // namespace corvane::sim
