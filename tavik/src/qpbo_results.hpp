// What both solvers read off a solved graph: the twice-energy of the current labels, the labels
// from weak persistencies, and a structural check for tests. All three work on the shared layout:
// primal nodes 0..n-1 with mirrors at i + s once doubled, term k owning arcs 2k and 2k+1 with
// mirrors at a + m, head(2k+1) the term's first node, head(2k) its second node or, for a
// non-submodular term, that node's mirror.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "qpbo_maxflow.hpp"
#include "qpbo_records.hpp"

namespace tavik {

// The most components that weak persistencies can number in a node's region field.
inline constexpr std::uint64_t kMaxWeakComponents = std::numeric_limits<std::int32_t>::max();
inline constexpr const char* kComponentOverflowMessage =
    "Too many unlabelled nodes for weak persistencies: their components exceed the 32-bit "
    "component numbers.";

// Labels the n primal nodes from the final trees. A node's segment is 1 in the sink tree and 0
// in the source tree or free; with the mirrored graph a node is labelled only when its mirror's
// segment differs.
template <class Cap, class ArcIdx, class NodeIdx>
void write_labels(Node<Cap, ArcIdx, NodeIdx>* nodes, std::uint64_t n, NodeIdx s, bool doubled) {
  const auto segment = [](const Node<Cap, ArcIdx, NodeIdx>& v) {
    return (v.parent_arc != ArcValues<ArcIdx>::PARENT_NONE && v.in_sink_tree()) ? 1 : 0;
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    const int si = segment(nodes[i]);
    if (!doubled) {
      nodes[i].set_label(si);
    } else {
      nodes[i].set_label(si != segment(nodes[static_cast<NodeIdx>(i + s)]) ? si : -1);
    }
  }
}

// Twice the energy of the labels (-1 counting as 0) as the residual graph represents it. In the
// first stage every term is doubled; once doubled, each value is the sum over the record and its
// copy. Integer sums wrap; floating sums are formed one term at a time in index order.
template <class Cap, class ArcIdx, class NodeIdx>
EnergyOf<Cap> twice_energy(const Node<Cap, ArcIdx, NodeIdx>* nodes,
                           const Arc<Cap, ArcIdx, NodeIdx>* arcs, std::uint64_t n,
                           ArcIdx num_primal_arcs, NodeIdx s, bool doubled,
                           EnergyOf<Cap> const_energy) {
  using Energy = EnergyOf<Cap>;
  // Int16 pair differences are exact in 32 bits; wider integers wrap in their own width.
  using Diff = std::conditional_t<std::is_same_v<Cap, std::int16_t>, std::int32_t, Cap>;
  const auto x = [&](std::uint64_t i) { return nodes[i].label() == 1; };
  const ArcIdx m = num_primal_arcs;

  Energy e = cap::energy_add(const_energy, const_energy);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!x(i)) continue;
    const Cap tc = nodes[i].terminal_cap;
    const Cap t = doubled ? cap::sub(tc, nodes[static_cast<NodeIdx>(i + s)].terminal_cap)
                          : cap::add(tc, tc);
    e = cap::energy_add(e, cap::to_energy(t));
  }
  for (std::uint64_t a = 0; a < m; a += 2) {
    const Cap r0 = arcs[a].residual_cap;
    const Cap r1 = arcs[a + 1].residual_cap;
    const Cap g = doubled ? cap::add(r0, arcs[static_cast<ArcIdx>(a + m)].residual_cap)
                          : cap::add(r0, r0);
    const Cap f = doubled ? cap::add(r1, arcs[static_cast<ArcIdx>(a + 1 + m)].residual_cap)
                          : cap::add(r1, r1);
    const NodeIdx i = arcs[a + 1].head;
    const NodeIdx h = arcs[a].head;
    const bool submodular = h < s;
    const NodeIdx j = submodular ? h : static_cast<NodeIdx>(h - s);
    const bool xi = x(i), xj = x(j);
    Cap entry;
    if (submodular) {
      entry = (xi == xj) ? Cap(0) : (xi ? f : g);
    } else {
      entry = (xi != xj) ? Cap(0) : (xi ? f : g);
    }
    const Cap base = submodular ? Cap(0) : g;
    const Diff d = cap::sub(static_cast<Diff>(entry), static_cast<Diff>(base));
    e = cap::energy_add(e, static_cast<Energy>(d));
  }
  return e;
}

// Labels the unlabelled primal nodes of a doubled graph from the strongly connected components
// of its residual graph restricted to the unlabelled nodes of both halves (two iterative passes
// of Kosaraju's algorithm, bookkeeping in the nodes: dfs_parent and region in the overlay,
// parent_arc as the search cursor, next_active as the finish list). Node i gets 1 when its
// component precedes that of its mirror, 0 when it follows, and stays -1 when they coincide.
// Components are numbered in the 32-bit region field: when the unlabelled nodes of both halves
// could number more than `max_components` of them, it throws std::overflow_error before any
// change.
template <class Cap, class ArcIdx, class NodeIdx>
void weak_persistencies(Node<Cap, ArcIdx, NodeIdx>* nodes, const Arc<Cap, ArcIdx, NodeIdx>* arcs,
                        std::uint64_t n, NodeIdx s,
                        std::uint64_t max_components = kMaxWeakComponents) {
  constexpr ArcIdx NO_ARC = ArcValues<ArcIdx>::NO_ARC;
  constexpr NodeIdx NO_NODE = NodeValues<NodeIdx>::NO_NODE;
  const auto mirror = [s](std::uint64_t i) { return static_cast<NodeIdx>(i + s); };

  std::uint64_t unlabelled_nodes = 0;
  for (std::uint64_t i = 0; i < n; ++i) unlabelled_nodes += nodes[i].label() == -1;
  if (2 * unlabelled_nodes > max_components) throw std::overflow_error(kComponentOverflowMessage);

  for (std::uint64_t i = 0; i < n; ++i) {
    const bool unlabelled = nodes[i].label() == -1;
    nodes[i].set_dfs_parent(unlabelled ? NO_NODE : static_cast<NodeIdx>(i));
    nodes[mirror(i)].set_dfs_parent(unlabelled ? NO_NODE : mirror(i));
    nodes[i].set_region(unlabelled ? -1 : 0);
    nodes[mirror(i)].set_region(unlabelled ? -1 : 0);
  }

  // Pass 1: finish order along the residual arcs, roots in ascending index order.
  NodeIdx finished = NO_NODE;
  const auto pass1_from = [&](NodeIdx root) {
    if (nodes[root].dfs_parent() != NO_NODE) return;
    nodes[root].parent_arc = nodes[root].first_arc;
    nodes[root].set_dfs_parent(root);
    NodeIdx u = root;
    for (;;) {
      const ArcIdx a = nodes[u].parent_arc;
      if (a == NO_ARC) {
        nodes[u].next_active = finished;
        finished = u;
        const NodeIdx p = nodes[u].dfs_parent();
        if (p == u) return;
        nodes[p].parent_arc = arcs[nodes[p].parent_arc].next_arc;
        u = p;
        continue;
      }
      const NodeIdx h = arcs[a].head;
      if (!cap::is_zero(arcs[a].residual_cap) && nodes[h].dfs_parent() == NO_NODE) {
        nodes[h].set_dfs_parent(u);
        nodes[h].parent_arc = nodes[h].first_arc;
        u = h;
      } else {
        nodes[u].parent_arc = arcs[a].next_arc;
      }
    }
  };
  for (std::uint64_t i = 0; i < n; ++i) pass1_from(static_cast<NodeIdx>(i));
  for (std::uint64_t i = 0; i < n; ++i) pass1_from(mirror(i));

  // Pass 2: components in reverse finish order, along the residual arcs taken backwards.
  std::int32_t component = 0;
  for (NodeIdx q = finished; q != NO_NODE;) {
    const NodeIdx next = nodes[q].next_active;
    if (nodes[q].region() <= 0) {
      ++component;
      nodes[q].set_region(component);
      nodes[q].set_dfs_parent(q);
      nodes[q].parent_arc = nodes[q].first_arc;
      NodeIdx u = q;
      for (;;) {
        const ArcIdx a = nodes[u].parent_arc;
        if (a == NO_ARC) {
          const NodeIdx p = nodes[u].dfs_parent();
          if (p == u) break;
          nodes[p].parent_arc = arcs[nodes[p].parent_arc].next_arc;
          u = p;
          continue;
        }
        const NodeIdx h = arcs[a].head;
        if (!cap::is_zero(arcs[a ^ 1].residual_cap) && nodes[h].region() < 0) {
          nodes[h].set_dfs_parent(u);
          nodes[h].parent_arc = nodes[h].first_arc;
          nodes[h].set_region(component);
          u = h;
        } else {
          nodes[u].parent_arc = arcs[a].next_arc;
        }
      }
    }
    q = next;
  }

  for (std::uint64_t i = 0; i < n; ++i) {
    if (nodes[i].label() != -1) continue;
    const std::int32_t ri = nodes[i].region();
    const std::int32_t rm = nodes[mirror(i)].region();
    if (ri > rm) {
      nodes[i].set_label(0);
      nodes[i].set_region(0);
    } else if (ri < rm) {
      nodes[i].set_label(1);
      nodes[i].set_region(0);
    }
  }
}

// Structural invariants of a graph, for tests; returns a description of the first violation or
// an empty string. Checks the out-lists of the nodes in `subset` (all nodes when null): their
// arcs leave their node and none is listed twice; and, when `after_maxflow`, their trees (parent
// arcs leave their node and lie in an out-list, chains reach a root of the same tree, roots have
// terminal capacity) and termination (no node is queued or orphaned, no usable arc leaves a
// tree). A subset must be closed under the arcs of its out-lists, such as a block and its
// mirrored nodes; nothing outside it is read but the heads of its arcs.
template <class Cap, class ArcIdx, class NodeIdx>
std::string check_graph(const RecordVector<Node<Cap, ArcIdx, NodeIdx>>& nodes,
                        const RecordVector<Arc<Cap, ArcIdx, NodeIdx>>& arcs, bool after_maxflow,
                        const std::vector<std::size_t>* subset = nullptr) {
  using Types = GraphTypes<Cap, ArcIdx, NodeIdx>;
  const std::size_t count = subset ? subset->size() : nodes.size();
  const auto node_at = [&](std::size_t k) { return subset ? (*subset)[k] : k; };
  std::vector<char> listed(arcs.size(), 0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t v = node_at(k);
    std::size_t steps = 0;
    for (ArcIdx a = nodes[v].first_arc; a != Types::NO_ARC; a = arcs[a].next_arc) {
      if (a >= arcs.size()) return "arc index beyond the arc array in out-list of " + std::to_string(v);
      if (arcs[a ^ 1].head != v) return "arc " + std::to_string(a) + " does not leave node " + std::to_string(v);
      if (listed[a]++) return "arc " + std::to_string(a) + " listed twice";
      if (++steps > arcs.size()) return "cyclic out-list";
    }
  }
  if (!after_maxflow) return {};
  // Tree nodes whose parent chain has been verified (2) or is being walked (1).
  std::vector<char> state(nodes.size(), 0);
  std::vector<std::size_t> path;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t v = node_at(k);
    const auto& node = nodes[v];
    if (node.parent_arc == Types::PARENT_NONE) continue;
    if (node.parent_arc == Types::PARENT_ORPHAN) return "orphan left at node " + std::to_string(v);
    if (node.next_active != Types::NO_NODE) return "node " + std::to_string(v) + " still queued";
    const bool sink = node.in_sink_tree();
    path.clear();
    std::size_t u = v;
    while (state[u] == 0 && nodes[u].parent_arc != Types::PARENT_TERMINAL) {
      state[u] = 1;
      path.push_back(u);
      const ArcIdx q = nodes[u].parent_arc;
      if (q >= arcs.size() || arcs[q ^ 1].head != u) return "bad parent arc at " + std::to_string(u);
      if (!listed[q]) return "parent arc not in an out-list at " + std::to_string(u);
      u = arcs[q].head;
      if (nodes[u].parent_arc == Types::PARENT_NONE || nodes[u].in_sink_tree() != sink) {
        return "parent chain of " + std::to_string(v) + " leaves its tree";
      }
    }
    if (state[u] == 1) return "parent cycle through " + std::to_string(u);
    if (state[u] == 0) {
      const Cap tc = nodes[u].terminal_cap;
      if (tc == tc && (cap::is_zero(tc) || cap::is_negative(tc) != sink)) {
        return "root " + std::to_string(u) + " without terminal capacity of its tree";
      }
      state[u] = 2;
    }
    for (std::size_t w : path) state[w] = 2;
    for (ArcIdx a = node.first_arc; a != Types::NO_ARC; a = arcs[a].next_arc) {
      if (cap::is_zero(arcs[sink ? (a ^ 1) : a].residual_cap)) continue;
      const auto& h = nodes[arcs[a].head];
      if (h.parent_arc == Types::PARENT_NONE || h.in_sink_tree() != sink) {
        return "usable arc " + std::to_string(a) + " leaves the tree of node " + std::to_string(v);
      }
    }
  }
  return {};
}

}  // namespace tavik
