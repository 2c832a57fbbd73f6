#pragma once
// Counters and gauges that the service's own code updates as it works, read at every
// scrape. Updating one is a relaxed atomic add: cheap enough for any path.
//
//     static metrics::CounterVec filings("vandrel_filings_total", "Completed uploads by filing outcome.",
//                                        "outcome", {"filed", "skipped_no_desc"});
//     filings.Inc("filed");
//
// Each object registers itself with the process-wide registry when it is made, so make
// them as function-local or namespace statics (before the first scrape).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/registry.hpp"

namespace vandrel::metrics {

// A counter family with one label whose values are fixed when it is made; every value is
// written at every scrape, 0 included, so that rates over it are defined from the start.
class CounterVec {
public:
    CounterVec(std::string name, std::string help, std::string label, std::initializer_list<std::string_view> values,
               Registry& registry = DefaultRegistry());
    // A family of two labels: each value pair given as {"call", "result"}.
    CounterVec(std::string name, std::string help, std::string label1, std::string label2,
               std::initializer_list<std::pair<std::string_view, std::string_view>> values,
               Registry& registry = DefaultRegistry());

    // Adds n to the sample whose label values are given; values that were not declared
    // are a programming error and are ignored.
    void Add(std::string_view value, std::uint64_t n = 1);
    void Add(std::string_view value1, std::string_view value2, std::uint64_t n);
    void Inc(std::string_view value) { Add(value, 1); }
    void Inc(std::string_view value1, std::string_view value2) { Add(value1, value2, 1); }

    // The current value of one sample (for tests).
    std::uint64_t Value(std::string_view value1, std::string_view value2 = {}) const;

private:
    struct Slot {
        std::string value1, value2;
        std::atomic<std::uint64_t> n{0};
    };
    Slot* Find(std::string_view value1, std::string_view value2) const;
    Family Collect() const;

    std::string name_, help_, label1_, label2_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

// A counter without labels.
class Counter {
public:
    Counter(std::string name, std::string help, Registry& registry = DefaultRegistry());
    void Add(std::uint64_t n = 1) { n_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const { return n_.load(std::memory_order_relaxed); }

private:
    std::string name_, help_;
    std::atomic<std::uint64_t> n_{0};
};

// A gauge without labels that goes up and down.
class Gauge {
public:
    Gauge(std::string name, std::string help, Registry& registry = DefaultRegistry());
    void Add(std::int64_t n) { n_.fetch_add(n, std::memory_order_relaxed); }
    std::int64_t Value() const { return n_.load(std::memory_order_relaxed); }

private:
    std::string name_, help_;
    std::atomic<std::int64_t> n_{0};
};

}  // namespace vandrel::metrics
