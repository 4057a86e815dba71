/*
 * Gives every access of a trace a cost under a chosen model and translates models to and from
 * their names. assign_costs returns one cost per access, in the order of trace.keys. Pareto and
 * class costs are computed from a seeded hash of each key on its own, while anti costs first need
 * a pass over the whole trace to count accesses per key.
 */
#include "sim/cost_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "sim/key_hash.h"

namespace corvane::sim {

namespace {

constexpr uint64_t PARETO_SEED = 0x50415245544fULL;   // "PARETO"
constexpr uint64_t CLASSES_SEED = 0x434c41535345ULL;  // "CLASSE"

struct NamedModel {
    std::string_view name;
    CostModel model;
};
constexpr NamedModel MODELS[] = {
    {"trace", CostModel::TRACE}, {"unit", CostModel::UNIT},       {"pareto", CostModel::PARETO},
    {"anti", CostModel::ANTI},   {"classes", CostModel::CLASSES},
};

// Prices keys against their popularity, in geometric steps from 1 for the most accessed key to
// ANTI_MAX for the least. Three keys seen 5, 3 and 1 times get ranks 0, 1 and 2, so they cost 1,
// the square root of ANTI_MAX, and ANTI_MAX.
std::vector<double> anti_costs(std::span<const uint64_t> keys) {
    const DenseKeys dense = renumber(keys);
    std::vector<uint64_t> counts(dense.distinct, 0);
    for (const uint64_t id : dense.ids) {
        ++counts[id];
    }
    // Dense ids follow first appearance, so a stable sort by count breaks ties by it.
    std::vector<uint64_t> by_rank(dense.distinct);
    std::iota(by_rank.begin(), by_rank.end(), 0);
    std::stable_sort(by_rank.begin(), by_rank.end(),
                     [&](uint64_t a, uint64_t b) { return counts[a] > counts[b]; });
    std::vector<double> id_cost(dense.distinct, 1.0);
    // With one distinct key, last would be 0 and the exponent 0/0; that key keeps the cost 1.0.
    if (dense.distinct > 1) {
        const double last = static_cast<double>(dense.distinct - 1);
        for (uint64_t rank = 0; rank < dense.distinct; ++rank) {
            id_cost[by_rank[rank]] = std::pow(ANTI_MAX, static_cast<double>(rank) / last);
        }
    }
    std::vector<double> costs(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        costs[i] = id_cost[dense.ids[i]];
    }
    return costs;
}

}  // namespace

CostModel parse_cost_model(std::string_view name) {
    for (const auto& m : MODELS) {
        if (m.name == name) {
            return m.model;
        }
    }
    throw std::invalid_argument("unknown cost model \"" + std::string(name) +
                                "\" (trace, unit, pareto, anti, classes)");
}

std::string_view cost_model_name(CostModel model) {
    for (const auto& m : MODELS) {
        if (m.model == model) {
            return m.name;
        }
    }
    return "?";
}

double pareto_cost(uint64_t key) {
    // u in (0, 1]: the top 53 bits of the hash, shifted off zero.
    const double u = static_cast<double>((hash_key(key, PARETO_SEED) >> 11) + 1) * 0x1p-53;
    // Inverse transform sampling: u = 1 gives the minimum cost 1, and smaller u gives larger
    // costs. The cap bounds the tail, since u can be as small as 2^-53.
    return std::min(std::pow(u, -1.0 / PARETO_ALPHA), PARETO_CAP);
}

double class_cost(uint64_t key) {
    static constexpr double CLASS_COSTS[] = {1.0, 10.0, 100.0};
    return CLASS_COSTS[hash_key(key, CLASSES_SEED) % 3];
}

std::vector<double> assign_costs(const Trace& trace, CostModel model) {
    // The fill of 1.0 is already the UNIT result; PARETO and CLASSES overwrite it.
    std::vector<double> costs(trace.keys.size(), 1.0);
    switch (model) {
        case CostModel::TRACE:
            // An empty trace passes, as both sizes are 0.
            if (trace.costs.size() != trace.keys.size()) {
                throw std::invalid_argument("trace \"" + trace.name + "\" records no costs");
            }
            return trace.costs;
        case CostModel::UNIT:
            break;
        case CostModel::PARETO:
            std::transform(trace.keys.begin(), trace.keys.end(), costs.begin(), pareto_cost);
            break;
        case CostModel::ANTI:
            return anti_costs(trace.keys);
        case CostModel::CLASSES:
            std::transform(trace.keys.begin(), trace.keys.end(), costs.begin(), class_cost);
            break;
    }
    return costs;
}

}  // namespace corvane::sim
