/*
 * Keeps numbers in atomics and turns them into metric families on demand. Each constructor
 * registers a callback that reads the object's current values when the registry gathers, so
 * updates never touch the registry. The set of slots is fixed during construction, which is why
 * lookups and updates need no lock.
 */
#include "internal/metrics/counter.hpp"

#include "internal/metrics/handler.hpp"

namespace vandrel::metrics {

CounterVec::CounterVec(std::string name, std::string help, std::string label,
                       std::initializer_list<std::string_view> values, Registry& registry)
    : name_(std::move(name)), help_(std::move(help)), label1_(std::move(label)) {
    for (std::string_view v : values) {
        // Slots live on the heap because an atomic can't be moved, which a vector of plain slots
        // would need in order to grow.
        auto slot = std::make_unique<Slot>();
        slot->value1 = std::string(v);
        slots_.push_back(std::move(slot));
    }
    // The callback holds this, so the object must stay at its address for as long as the registry
    // may gather.
    registry.Register([this]() -> Result<std::vector<Family>> { return std::vector<Family>{Collect()}; });
}

CounterVec::CounterVec(std::string name, std::string help, std::string label1, std::string label2,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values, Registry& registry)
    : name_(std::move(name)), help_(std::move(help)), label1_(std::move(label1)), label2_(std::move(label2)) {
    for (const auto& [v1, v2] : values) {
        auto slot = std::make_unique<Slot>();
        slot->value1 = std::string(v1);
        slot->value2 = std::string(v2);
        slots_.push_back(std::move(slot));
    }
    registry.Register([this]() -> Result<std::vector<Family>> { return std::vector<Family>{Collect()}; });
}

// A linear search over the declared values; both labels must match exactly.
CounterVec::Slot* CounterVec::Find(std::string_view value1, std::string_view value2) const {
    for (const auto& s : slots_)
        if (s->value1 == value1 && s->value2 == value2) return s.get();
    return nullptr;
}

// An empty second value matches the slots of a one-label family, whose value2 was never set.
void CounterVec::Add(std::string_view value, std::uint64_t n) { Add(value, {}, n); }

void CounterVec::Add(std::string_view value1, std::string_view value2, std::uint64_t n) {
    // Relaxed order is enough: the add is still atomic, and no other data is published through the
    // counter.
    if (Slot* s = Find(value1, value2)) s->n.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t CounterVec::Value(std::string_view value1, std::string_view value2) const {
    const Slot* s = Find(value1, value2);
    return s ? s->n.load(std::memory_order_relaxed) : 0;
}

Family CounterVec::Collect() const {
    Family f{name_, help_, Type::kCounter, {}};
    for (const auto& s : slots_) {
        Sample sample;
        sample.labels.push_back({label1_, s->value1});
        // An empty label2_ marks a one-label family, which must not get a second, nameless label.
        if (!label2_.empty()) sample.labels.push_back({label2_, s->value2});
        // A double holds whole numbers exactly up to 2^53; larger counts are rounded in the
        // output.
        sample.value = static_cast<double>(s->n.load(std::memory_order_relaxed));
        f.samples.push_back(std::move(sample));
    }
    return f;
}

Counter::Counter(std::string name, std::string help, Registry& registry)
    : name_(std::move(name)), help_(std::move(help)) {
    // A sample without labels. Value() runs at each gather, not at registration.
    registry.Register([this]() -> Result<std::vector<Family>> {
        return std::vector<Family>{Family{name_, help_, Type::kCounter, {Sample{{}, static_cast<double>(Value())}}}};
    });
}

Gauge::Gauge(std::string name, std::string help, Registry& registry) : name_(std::move(name)), help_(std::move(help)) {
    registry.Register([this]() -> Result<std::vector<Family>> {
        return std::vector<Family>{Family{name_, help_, Type::kGauge, {Sample{{}, static_cast<double>(Value())}}}};
    });
}

}  // namespace vandrel::metrics
