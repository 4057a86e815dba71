#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/trace.h"

namespace corvane::sim {

// A trace file that cannot be read or parsed; what() names the file and, for
// text, the line.
class TraceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Binary traces: gzip of big-endian signed 32-bit keys, one per request, no
// header. A negative key is kept as its 32-bit pattern, so distinct inputs
// stay distinct keys. No costs. A file that is not gzip, or whose gzip stream
// is cut short, is refused.
Trace read_binary_trace(const std::string& path);
// requires: every key <= UINT32_MAX. Throws TraceError when the file cannot
// be written.
void write_binary_trace(const std::string& path, std::span<const uint64_t> keys);

// Text traces: one request per line, "key" or "key,cost", with an optional
// first line naming the columns ("key" or "key,cost"). Keys are unsigned
// 64-bit decimals, costs finite decimals >= 0 with a finite sum; either
// every request has a cost or none has. Blank lines and spaces around fields
// are ignored.
Trace read_csv_trace(const std::string& path);

// By extension: ".csv" (in any case) is text, anything else binary. The trace's name is the
// file name without its directory and its trace suffix.
Trace read_trace(const std::string& path);

}  // namespace corvane::sim
