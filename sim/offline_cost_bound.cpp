#include "sim/offline_cost_bound.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "primitives/contract.h"

namespace corvane::sim {

namespace {

// The optimum as a min-cost flow. Moments are the gaps between requests:
// moment t runs from just after request t to request t+1. Keeping a key from
// a request i to its next request j saves costs[j] and holds one slot over
// moments i..j-1: right after request i (the item just requested must fit)
// up to, not after, request j. Two keeps of one key, (i, j) and (j, k), hold
// the slot over disjoint moments, as one continuous stay should; keeps of two
// keys never share an endpoint because each request names one key. A set of
// keeps with at most C over each moment is a schedule (after request t the
// cache holds exactly the keys kept over moment t; misses outside any keep
// are bypassed) and every schedule's hits form such a set, so the optimum is
// the heaviest such set.
//
// Network: a path of nodes, one arc per moment (capacity C, cost 0) for the
// slots left free; one arc per keep from the node before its first moment to
// the node after its last (capacity 1, cost -saving). C units flow from the
// first node to the last: across each moment the free slots and the keeps
// over it add up to C.
//
// Only moments covered by more than C candidate keys can ever be full; the
// others are left out of the path, and a keep over none of the remaining
// moments is taken outright. At 25% capacity this leaves out 27% to all of
// the moments of the real traces; at 1%, almost none.
//
// Costs are integers in the solver so that reduced costs compare exactly:
// each is scaled by 2^s and rounded, with s chosen so that the scaled total
// stays below 2^59 (every potential and distance then stays below 2^62).
// Integer and dyadic costs scale exactly. Otherwise each rounds by at most
// 2^-(s+1), so the keeps chosen miss the true optimum by at most
// n * 2^-s <= n * total / 2^58 in cost: for 134k requests that is 5e-13 of
// the total, below the rounding of summing the costs in double.

constexpr int SCALED_TOTAL_EXPONENT = 59;
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// The power of two that scales costs summing to total below 2^59.
int scale_exponent(double total) {
    if (total == 0.0) {
        return 0;
    }
    int exponent = 0;
    std::frexp(total, &exponent);  // total < 2^exponent
    return SCALED_TOTAL_EXPONENT - exponent;
}

// A min-cost flow from node 0 to the last node of an acyclic network whose
// arcs all lead from lower to higher nodes and which contains the path
// 0 -> 1 -> ... -> last with capacity at least the flow.
//
// Successive shortest paths (primal-dual): Dijkstra on reduced costs finds
// the cheapest augmenting distance, then a depth-first search pushes units
// along every admissible path of that length it finds before the next
// Dijkstra. The cost of the k-th unit never decreases, so flow stops once a
// unit would cost nothing: the rest of the flow follows the zero-cost path.
// Work: at most `units` rounds of O(arcs log nodes). Chosen over a general
// network simplex, whose pivots re-hang subtrees of a spanning tree that is
// nearly a path here: on the 134k-request trace at 1% capacity with unit
// costs, 179 s against 3.6 s on the same loaded machine.
class PathFlowNetwork {
public:
    explicit PathFlowNetwork(std::size_t nodes) : m_nodes(nodes) {}

    // requires: from < to < nodes, before finish(). Returns the arc's id.
    std::size_t add_arc(std::size_t from, std::size_t to, int64_t capacity, int64_t cost) {
        CORVANE_ASSERT(from < to && to < m_nodes);
        const std::size_t id = m_head.size();
        m_head.push_back(to);
        m_residual.push_back(capacity);
        m_cost.push_back(cost);
        m_head.push_back(from);
        m_residual.push_back(0);
        m_cost.push_back(-cost);
        return id;
    }

    // Sends up to `units` along successively cheapest paths; see the class comment.
    void min_cost_flow(int64_t units) {
        index_arcs();
        initial_potentials();
        const std::size_t sink = m_nodes - 1;
        int64_t sent = 0;
        while (sent < units) {
            shortest_distances();
            for (std::size_t v = 0; v < m_nodes; ++v) {
                m_potential[v] += m_finished[v] ? m_distance[v] : m_distance[sink];
            }
            // The potential difference is now the cost of the cheapest unit.
            if (m_potential[sink] - m_potential[0] >= 0) {
                break;
            }
            sent += augment_admissible(units - sent);
        }
    }

    bool saturated(std::size_t arc) const noexcept { return m_residual[arc] == 0; }

private:
    static constexpr int64_t INF = std::numeric_limits<int64_t>::max() / 2;

    int64_t reduced_cost(std::size_t tail, std::size_t arc) const noexcept {
        return m_cost[arc] + m_potential[tail] - m_potential[m_head[arc]];
    }

    // Arc a's tail is the head of its partner a ^ 1.
    std::size_t tail(std::size_t arc) const noexcept { return m_head[arc ^ 1]; }

    void index_arcs() {
        m_first.assign(m_nodes + 1, 0);
        for (std::size_t a = 0; a < m_head.size(); ++a) {
            ++m_first[tail(a) + 1];
        }
        for (std::size_t v = 0; v < m_nodes; ++v) {
            m_first[v + 1] += m_first[v];
        }
        m_out.resize(m_head.size());
        std::vector<std::size_t> fill(m_first.begin(), m_first.end() - 1);
        for (std::size_t a = 0; a < m_head.size(); ++a) {
            m_out[fill[tail(a)]++] = a;
        }
    }

    // Shortest distances from node 0 over the arcs with capacity, in node
    // order: every arc leads forward, and the path reaches every node.
    void initial_potentials() {
        m_potential.assign(m_nodes, INF);
        m_potential[0] = 0;
        for (std::size_t u = 0; u < m_nodes; ++u) {
            CORVANE_ASSERT(m_potential[u] != INF);
            for (std::size_t i = m_first[u]; i < m_first[u + 1]; ++i) {
                const std::size_t a = m_out[i];
                if (m_residual[a] > 0) {
                    m_potential[m_head[a]] =
                        std::min(m_potential[m_head[a]], m_potential[u] + m_cost[a]);
                }
            }
        }
    }

    // Dijkstra on reduced costs from node 0 until the sink is settled. Nodes
    // reached over an arc of reduced cost 0 go to a stack at the current
    // distance instead of the heap: about half the relaxations here.
    void shortest_distances() {
        const std::size_t sink = m_nodes - 1;
        m_distance.assign(m_nodes, INF);
        m_finished.assign(m_nodes, false);
        m_heap.clear();
        m_level.clear();
        m_distance[0] = 0;
        m_level.push_back(0);
        while (true) {
            std::size_t u = 0;
            if (!m_level.empty()) {
                u = m_level.back();
                m_level.pop_back();
            } else {
                CORVANE_ASSERT(!m_heap.empty());  // the path reaches the sink
                std::pop_heap(m_heap.begin(), m_heap.end(), std::greater<>());
                const auto [d, v] = m_heap.back();
                m_heap.pop_back();
                if (d != m_distance[v]) {
                    continue;
                }
                u = v;
            }
            if (m_finished[u]) {
                continue;
            }
            m_finished[u] = true;
            if (u == sink) {
                return;
            }
            const int64_t d = m_distance[u];
            for (std::size_t i = m_first[u]; i < m_first[u + 1]; ++i) {
                const std::size_t a = m_out[i];
                const std::size_t v = m_head[a];
                if (m_residual[a] == 0 || m_finished[v]) {
                    continue;
                }
                const int64_t rc = reduced_cost(u, a);
                CORVANE_ASSERT(rc >= 0);  // the potentials are feasible
                if (d + rc < m_distance[v]) {
                    m_distance[v] = d + rc;
                    if (rc == 0) {
                        m_level.push_back(v);
                    } else {
                        m_heap.emplace_back(d + rc, v);
                        std::push_heap(m_heap.begin(), m_heap.end(), std::greater<>());
                    }
                }
            }
        }
    }

    // Pushes single units along admissible (reduced cost 0) paths from node 0
    // to the sink, at most `limit`; returns how many. Nodes found to lead
    // nowhere and arcs passed over stay skipped for this round: paths missed
    // that way are found by the next Dijkstra. The first search is complete,
    // and the Dijkstra before it left an admissible path, so each round sends
    // at least one unit.
    int64_t augment_admissible(int64_t limit) {
        const std::size_t sink = m_nodes - 1;
        m_next_arc.assign(m_first.begin(), m_first.end() - 1);
        m_dead.assign(m_nodes, false);
        m_on_path.assign(m_nodes, false);
        int64_t sent = 0;
        while (sent < limit) {
            m_path.clear();
            std::size_t u = 0;
            m_on_path[0] = true;
            while (u != sink) {
                std::size_t& i = m_next_arc[u];
                while (i < m_first[u + 1]) {
                    const std::size_t a = m_out[i];
                    const std::size_t v = m_head[a];
                    if (m_residual[a] > 0 && !m_dead[v] && !m_on_path[v] &&
                        reduced_cost(u, a) == 0) {
                        break;
                    }
                    ++i;
                }
                if (i < m_first[u + 1]) {
                    const std::size_t a = m_out[i];
                    m_path.push_back(a);
                    u = m_head[a];
                    m_on_path[u] = true;
                } else {
                    m_dead[u] = true;
                    m_on_path[u] = false;
                    if (m_path.empty()) {
                        break;
                    }
                    u = tail(m_path.back());
                    m_path.pop_back();
                    ++m_next_arc[u];
                }
            }
            for (const std::size_t a : m_path) {
                m_on_path[m_head[a]] = false;
            }
            m_on_path[0] = false;
            if (u != sink) {
                break;
            }
            for (const std::size_t a : m_path) {
                --m_residual[a];
                ++m_residual[a ^ 1];
            }
            ++sent;
        }
        CORVANE_ASSERT(sent > 0);
        return sent;
    }

    std::size_t m_nodes;
    // Arc a and its reverse a ^ 1; m_residual is the capacity left.
    std::vector<std::size_t> m_head;
    std::vector<int64_t> m_residual;
    std::vector<int64_t> m_cost;
    // Outgoing arcs of node v: m_out[m_first[v] .. m_first[v + 1]).
    std::vector<std::size_t> m_first;
    std::vector<std::size_t> m_out;
    // Feasible: every arc with capacity left has reduced cost >= 0.
    std::vector<int64_t> m_potential;
    std::vector<int64_t> m_distance;
    std::vector<bool> m_finished;
    std::vector<std::pair<int64_t, std::size_t>> m_heap;
    std::vector<std::size_t> m_level;
    std::vector<std::size_t> m_next_arc;
    std::vector<bool> m_dead;
    std::vector<bool> m_on_path;
    std::vector<std::size_t> m_path;
};

}  // namespace

std::optional<OfflineBound> optimal_miss_cost(std::span<const uint64_t> keys,
                                              std::span<const double> costs, std::size_t capacity) {
    CORVANE_ASSERT(keys.size() == costs.size());
    const std::size_t n = keys.size();
    double total = 0.0;
    for (const double cost : costs) {
        CORVANE_ASSERT(std::isfinite(cost) && cost >= 0.0);
        total += cost;
    }
    // The integer scaling of the costs is derived from the total.
    CORVANE_ASSERT(std::isfinite(total));
    if (capacity == 0) {
        return OfflineBound{0, total};
    }

    // next_request[t]: the next request of keys[t], NONE after its last.
    std::vector<std::size_t> next_request(n, NONE);
    {
        std::unordered_map<uint64_t, std::size_t> later;
        later.reserve(n);
        for (std::size_t t = n; t-- > 0;) {
            const auto [it, inserted] = later.try_emplace(keys[t], t);
            if (!inserted) {
                next_request[t] = it->second;
                it->second = t;
            }
        }
    }

    // node_before[t]: the path node just before moment t, counting only the
    // moments over which more than `capacity` keeps are possible.
    std::vector<std::size_t> node_before(n + 1);
    {
        std::vector<int64_t> starts_minus_ends(n + 1, 0);
        for (std::size_t t = 0; t < n; ++t) {
            if (next_request[t] != NONE) {
                ++starts_minus_ends[t];
                --starts_minus_ends[next_request[t]];
            }
        }
        int64_t covering = 0;
        std::size_t full_moments = 0;
        for (std::size_t t = 0; t < n; ++t) {
            node_before[t] = full_moments;
            covering += starts_minus_ends[t];
            if (static_cast<uint64_t>(covering) > capacity) {
                ++full_moments;
            }
        }
        node_before[n] = full_moments;
    }
    const std::size_t moments = node_before[n];
    if (moments > 0 && moments > MAX_OFFLINE_BOUND_WORK / capacity) {
        return std::nullopt;
    }

    // hit[t]: request t is served from the cache in the optimum found.
    std::vector<bool> hit(n, false);
    if (moments == 0) {
        for (std::size_t t = 0; t < n; ++t) {
            if (next_request[t] != NONE) {
                hit[next_request[t]] = true;
            }
        }
    } else {
        const int exponent = scale_exponent(total);
        const auto slots = static_cast<int64_t>(capacity);  // capacity < covering <= n
        PathFlowNetwork network(moments + 1);
        for (std::size_t m = 0; m < moments; ++m) {
            network.add_arc(m, m + 1, slots, 0);
        }
        std::vector<std::size_t> keep_arc(n, NONE);  // by the request the keep saves
        for (std::size_t t = 0; t < n; ++t) {
            const std::size_t j = next_request[t];
            if (j == NONE) {
                continue;
            }
            if (node_before[t] == node_before[j]) {
                hit[j] = true;  // over no moment that can be full
            } else {
                const int64_t saving = std::llround(std::ldexp(costs[j], exponent));
                keep_arc[j] = network.add_arc(node_before[t], node_before[j], 1, -saving);
            }
        }
        network.min_cost_flow(slots);
        for (std::size_t t = 0; t < n; ++t) {
            if (keep_arc[t] != NONE && network.saturated(keep_arc[t])) {
                hit[t] = true;
            }
        }
    }

    // Summed over the misses in request order, as a simulation of the
    // schedule sums them.
    uint64_t hits = 0;
    double miss_cost = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        if (hit[t]) {
            ++hits;
        } else {
            miss_cost += costs[t];
        }
    }
    return OfflineBound{hits, miss_cost};
}

}  // namespace corvane::sim
