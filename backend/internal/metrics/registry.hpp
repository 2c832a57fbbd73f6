#pragma once
// Metric families gathered from collectors and written in the Prometheus text exposition
// format, version 0.0.4.

#include <functional>
#include <string>
#include <vector>

#include "internal/result/result.hpp"

namespace vandrel::metrics {

struct Label {
    std::string name;
    std::string value;
};

struct Sample {
    std::vector<Label> labels;
    double value = 0;
};

enum class Type { kCounter, kGauge };

struct Family {
    std::string name;
    std::string help;
    Type type = Type::kGauge;
    std::vector<Sample> samples;
};

// Reads the current values of some families; called at every scrape, on the blocking pool.
using Collector = std::function<Result<std::vector<Family>>()>;

class Registry {
public:
    // Only before the first scrape.
    void Register(Collector collector);

    // Every family of every collector, sorted by name, each family's samples sorted by
    // their label values. Fails when any collector fails, with every failure's text.
    Result<std::vector<Family>> Gather() const;

private:
    std::vector<Collector> collectors_;
};

// The process-wide registry: the process, runtime and handler metrics, and every
// counter of the service's own.
Registry& DefaultRegistry();

// The text exposition format: HELP and TYPE lines, then the samples, family by family.
std::string WriteText(const std::vector<Family>& families);

}  // namespace vandrel::metrics
