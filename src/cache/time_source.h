#pragma once

#include <cstdint>

namespace corvane {

// Where a cache reads "now" for last_access, in whole milliseconds since the
// Unix epoch. Caches hold a non-owning pointer, so a source must outlive every
// cache given it; copies of a cache share their source's clock.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual uint64_t now_ms() const = 0;
};

// The wall clock (std::chrono::system_clock truncated to milliseconds); the
// default of every cache.
class SystemClock final : public TimeSource {
public:
    uint64_t now_ms() const override;
    static const SystemClock& instance() noexcept;
};

// A clock that moves only when told to: replaying traces in simulated time,
// and tests that need ties or a fixed order of last_access values.
class ManualClock final : public TimeSource {
public:
    explicit ManualClock(uint64_t start_ms = 0) noexcept : m_now(start_ms) {}
    uint64_t now_ms() const override { return m_now; }
    void set(uint64_t ms) noexcept { m_now = ms; }
    void advance(uint64_t ms = 1) noexcept { m_now += ms; }

private:
    uint64_t m_now;
};

}  // namespace corvane
