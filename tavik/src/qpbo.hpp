// Qpbo: the serial QPBO solver. It minimises
//     E(x) = const + sum_i E_i(x_i) + sum_(i,j) E_ij(x_i, x_j),   x binary,
// by a minimum cut. Unary terms become terminal capacities, submodular pairwise terms arc pairs
// between their nodes. Non-submodular terms become arc pairs towards the mirror of the
// second node (whose label is read as 1 - x); when one exists, solve() doubles the graph into a
// mirrored half and runs the max-flow again over both halves. A node whose mirror ends on the
// other side of the cut is labelled (a persistent label: some minimiser agrees with it);
// the others stay -1 until compute_weak_persistencies() labels what the strongly connected
// components of the residual graph allow.
//
// Invariants while stage == 0:
//  1. dual_shift >= node count, so i + dual_shift is never a primal index.
//  2. num_primal_arcs == arc count; term k owns arcs 2k and 2k+1, head(2k+1) = i.
//  3. An arc with head >= dual_shift is the even arc of a non-submodular term, in no out-list.
//  4. The residual graph represents E exactly: the twice-energy of every labelling is unchanged
//     by the max-flow and by doubling, also when either stops with an exception.
// After a doubling solve, stage == 1 for good: nodes and terms are refused, and solve() does
// nothing once the max-flow over both halves has completed.
//
// solve() = reset the trees from the terminal capacities, run the max-flow, build the second
// stage and run it again when some term was non-submodular, write the labels. A solve that
// throws leaves every label -1; the next one resets the trees from the residual graph it left
// and runs the max-flow of the stage it reached again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qpbo_maxflow.hpp"
#include "qpbo_records.hpp"
#include "qpbo_results.hpp"

namespace tavik {

// Classifies a pairwise term and splits it into a constant e00, unary shares ci and cj and the
// capacities cij (even arc) and cji (odd arc); every step in the arithmetic of Cap. Shared by both
// solvers.
template <class Cap>
struct TermSplit {
  Cap ci, cj, cij, cji;
  bool submodular;

  TermSplit(Cap e00, Cap e01, Cap e10, Cap e11) {
    submodular = is_submodular(e00, e01, e10, e11);
    cj = Cap(0);
    if (submodular) {
      ci = cap::sub(e11, e00);
      cij = cap::sub(e01, e00);
      cji = cap::sub(e10, e11);
      if (cap::is_negative(cij)) {
        ci = cap::sub(ci, cij);
        cji = cap::add(cji, cij);
        cj = cij;
        cij = Cap(0);
      } else if (cap::is_negative(cji)) {
        ci = cap::add(ci, cji);
        cij = cap::add(cij, cji);
        cj = cap::neg(cji);
        cji = Cap(0);
      }
    } else {
      ci = cap::sub(e10, e01);
      cij = cap::sub(e00, e01);
      cji = cap::sub(e11, e10);
      if (cap::is_negative(cij)) {
        ci = cap::sub(ci, cij);
        cji = cap::add(cji, cij);
        cj = cap::neg(cij);
        cij = Cap(0);
      } else if (cap::is_negative(cji)) {
        ci = cap::add(ci, cji);
        cij = cap::add(cij, cji);
        cj = cji;
        cji = Cap(0);
      }
    }
  }

  // e00 + e11 <= e01 + e10: Int16 sums in 32 bits, wider integers wrap, NaN is non-submodular.
  static bool is_submodular(Cap e00, Cap e01, Cap e10, Cap e11) {
    if constexpr (std::is_same_v<Cap, std::int16_t>) {
      return std::int32_t(e00) + std::int32_t(e11) <= std::int32_t(e01) + std::int32_t(e10);
    } else {
      return cap::add(e01, e10) >= cap::add(e00, e11);
    }
  }
};

// One pairwise term of a batch, as the solvers' add_pairwise_terms read it.
template <class Cap, class NodeIdx>
struct PairwiseTerm {
  NodeIdx i, j;
  Cap e00, e01, e10, e11;
};

template <class Cap, class ArcIdx, class NodeIdx>
class Qpbo : GraphTypes<Cap, ArcIdx, NodeIdx> {
  using T = GraphTypes<Cap, ArcIdx, NodeIdx>;
  using typename T::Arc;
  using typename T::Node;
  using T::NO_ARC;
  using T::NO_NODE;

 public:
  using Energy = typename T::Energy;

  // Reserves room for expected_nodes nodes and expected_pairwise_terms terms, twice as much when
  // expect_nonsubmodular (the mirrored graph); a count beyond 64 bits saturates and is refused
  // (std::length_error). expected_nodes is the first dual_shift.
  Qpbo(std::uint64_t expected_nodes, std::uint64_t expected_pairwise_terms,
       bool expect_nonsubmodular)
      : dual_shift_(static_cast<NodeIdx>(expected_nodes)) {
    const std::uint64_t f = expect_nonsubmodular ? 2 : 1;
    nodes_.reserve(static_cast<std::size_t>(saturating_mul(f, expected_nodes)));
    arcs_.reserve(static_cast<std::size_t>(saturating_mul(2 * f, expected_pairwise_terms)));
  }
  Qpbo(const Qpbo&) = delete;
  Qpbo& operator=(const Qpbo&) = delete;

  // ---- Build (stage 0 only) ----

  // Appends num default nodes; returns the index of the first.
  NodeIdx add_node(std::uint64_t num) {
    refuse_if_doubled("add nodes");
    const std::uint64_t n = nodes_.size();
    check_node_room<NodeIdx>(n, num);
    check_shift_room<NodeIdx>(n, num, dual_shift_);
    const std::uint64_t shift = n + num > dual_shift_ ? dual_shift_ + num : dual_shift_;
    if (!all_submodular_) check_mirror_room<NodeIdx>(n + num, shift);
    if (num == 0) return static_cast<NodeIdx>(n);
    resize_nodes(nodes_, n + num);
    if (shift != dual_shift_) {
      if (!all_submodular_) {
        for (Arc& arc : arcs_) {
          if (arc.head >= n) arc.head = static_cast<NodeIdx>(arc.head + num);
        }
      }
      dual_shift_ = static_cast<NodeIdx>(shift);
    }
    return static_cast<NodeIdx>(n);
  }

  // Energy e0 for label 0 and e1 for label 1 of node i.
  void add_unary_term(NodeIdx i, Cap e0, Cap e1) {
    refuse_if_doubled("add unary terms");
    check_node(i);
    nodes_[i].terminal_cap = cap::add(nodes_[i].terminal_cap, cap::sub(e1, e0));
    const_energy_ = cap::energy_add(const_energy_, cap::to_energy(e0));
  }

  // Energies e00, e01, e10, e11 of the label pairs of nodes i and j.
  void add_pairwise_term(NodeIdx i, NodeIdx j, Cap e00, Cap e01, Cap e10, Cap e11) {
    refuse_if_doubled("add pairwise terms");
    check_node(i);
    check_node(j);
    check_arc_room<ArcIdx>(arcs_.size(), 1);
    const TermSplit<Cap> split(e00, e01, e10, e11);
    if (!split.submodular) check_mirror_room<NodeIdx>(nodes_.size(), dual_shift_);
    if (arcs_.capacity() - arcs_.size() < 2) {
      arcs_.reserve(std::max<std::size_t>(2 * arcs_.capacity(), arcs_.size() + 2));
    }
    if (split.submodular) {
      add_linked_arc(i, j, split.cij);
      add_linked_arc(j, i, split.cji);
    } else {
      all_submodular_ = false;
      add_unlinked_arc(static_cast<NodeIdx>(j + dual_shift_), split.cij);
      add_unlinked_arc(i, split.cji);
    }
    nodes_[i].terminal_cap = cap::add(nodes_[i].terminal_cap, split.ci);
    nodes_[j].terminal_cap = cap::add(nodes_[j].terminal_cap, split.cj);
    num_primal_arcs_ = static_cast<ArcIdx>(num_primal_arcs_ + 2);
    const_energy_ = cap::energy_add(const_energy_, cap::to_energy(e00));
  }

  // `count` terms, term(k) giving the k-th as a PairwiseTerm: all of them are checked and room is
  // made first, so a refused batch changes nothing.
  template <class Term>
  void add_pairwise_terms(std::uint64_t count, Term&& term) {
    if (count == 0) return;
    refuse_if_doubled("add pairwise terms");
    const bool mirror_room = has_mirror_room<NodeIdx>(nodes_.size(), dual_shift_);
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto t = term(k);
      check_node(t.i);
      check_node(t.j);
      if (!mirror_room && !TermSplit<Cap>::is_submodular(t.e00, t.e01, t.e10, t.e11)) {
        throw std::overflow_error(kNodeOverflowMessage);
      }
    }
    check_arc_room<ArcIdx>(arcs_.size(), count);
    reserve_geometric(arcs_, arcs_.size() + 2 * count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto t = term(k);
      add_pairwise_term(t.i, t.j, t.e00, t.e01, t.e10, t.e11);
    }
  }

  // ---- Solve ----

  // Computes a minimum cut and labels every primal node. A mirrored graph beyond the index types
  // is refused before anything changes. Any other failure (exhausted memory or `time`, a path
  // that cannot progress) leaves every label -1 and the residual graph a state of the same
  // energy, from which the next solve resumes. Once a solve over the mirrored graph has
  // completed, it does nothing and the labels stay.
  void solve() {
    if (stage_ > 0 && solved_) return;
    const bool doubling = stage_ == 0 && !all_submodular_;
    if (doubling) check_doubling_room<ArcIdx, NodeIdx>(nodes_.size(), dual_shift_, arcs_.size());
    solved_ = false;
    init_trees();
    maxflow();
    if (doubling) {
      build_second_stage();
      maxflow();
    }
    write_labels();
    solved_ = true;
  }

  // Labels unlabelled nodes from the strongly connected components of the residual graph over
  // the unlabelled nodes of both halves. Does nothing unless a doubling solve has completed.
  void compute_weak_persistencies();

  // ---- Query ----

  // Label of node i: 0, 1, or -1 (unlabelled, also before the first solve).
  int get_label(NodeIdx i) const {
    check_node(i);
    return nodes_[i].label();
  }

  // Twice the energy of the current labels, -1 counting as 0; valid at any time.
  Energy compute_twice_energy() const;

  // Number of primal nodes (what add_node added).
  std::uint64_t num_nodes() const {
    return stage_ > 0 ? nodes_.size() - dual_shift_ : nodes_.size();
  }

  // Checks the out-lists and, with after_maxflow (right after solve()), the search trees and the
  // max-flow's termination; for tests. Returns an empty string when they hold.
  std::string check_invariants(bool after_maxflow) const {
    return check_graph(nodes_, arcs_, after_maxflow);
  }

 private:
  friend struct TestAccess<Qpbo>;
  using Flow = Maxflow<Cap, ArcIdx, NodeIdx>;
  using Mirrors = Mirror<Cap, ArcIdx, NodeIdx>;

  void refuse_if_doubled(const char* what) const {
    if (stage_ > 0) {
      throw_state_error(what, "after solve() has built the mirrored graph of a non-submodular energy.");
    }
  }

  void check_node(NodeIdx i) const {
    if (i >= num_nodes()) throw_node_out_of_range(i, num_nodes());
  }

  ArcIdx add_unlinked_arc(NodeIdx head, Cap capacity) {
    arcs_.push_back(Arc{head, NO_ARC, capacity});
    return static_cast<ArcIdx>(arcs_.size() - 1);
  }

  ArcIdx add_linked_arc(NodeIdx tail, NodeIdx head, Cap capacity) {
    const ArcIdx a = static_cast<ArcIdx>(arcs_.size());
    arcs_.push_back(Arc{head, nodes_[tail].first_arc, capacity});
    nodes_[tail].first_arc = a;
    return a;
  }

  // Every node with terminal capacity becomes a root of its tree and is queued in index order;
  // every label becomes -1.
  void init_trees() {
    flow_.reset();
    Node* const nodes = nodes_.data();
    for (std::size_t v = 0; v < nodes_.size(); ++v) {
      nodes[v].set_label(-1);
      if (seed_search_tree(nodes[v])) flow_.set_active(nodes, static_cast<NodeIdx>(v));
    }
  }

  void maxflow() { Flow(nodes_.data(), arcs_.data(), flow_).run(); }

  // Adds the mirror of every node and arc (from the residual graph, trees mirrored), links
  // the non-submodular pairs and queues their end nodes. The doubled indices fit the index types
  // (solve() checks before its first max-flow). A first max-flow that left `time` at its maximum
  // leaves no tick for the doubling: that is refused as the exhaustion of the counter, before
  // anything changes, and the next solve starts the counter afresh.
  void build_second_stage() {
    const std::uint64_t n = nodes_.size();
    const std::uint64_t a = arcs_.size();
    if (flow_.time == 0xFFFFFFFFu) throw std::overflow_error(kTimeOverflowMessage);
    nodes_.reserve(static_cast<std::size_t>(n + dual_shift_));
    arcs_.reserve(static_cast<std::size_t>(2 * a));
    resize_nodes(nodes_, n + dual_shift_);
    arcs_.resize(static_cast<std::size_t>(2 * a));
    ++flow_.time;

    Node* const nodes = nodes_.data();
    Arc* const arcs = arcs_.data();
    for (std::uint64_t i = 0; i < n; ++i) {
      Mirrors::node(nodes, static_cast<NodeIdx>(i), dual_shift_, num_primal_arcs_);
    }
    for (std::uint64_t t = 0; t < a; t += 2) {
      Mirrors::arc_pair(nodes, arcs, static_cast<ArcIdx>(t), dual_shift_, num_primal_arcs_, flow_);
    }
    stage_ = 1;
  }

  void write_labels() {
    tavik::write_labels<Cap, ArcIdx, NodeIdx>(nodes_.data(), num_nodes(), dual_shift_,
                                              !all_submodular_);
  }

  // Nodes 0..n-1 and, after doubling, their mirrors at dual_shift; nodes between are unused.
  RecordVector<Node> nodes_;
  // Arc pairs of the terms in call order; after doubling also their mirrors at num_primal_arcs.
  RecordVector<Arc> arcs_;
  // Sum of every unary e0 and pairwise e00.
  Energy const_energy_ = 0;
  // Active FIFO, orphan queues and time counter of the max-flow.
  FlowState<Cap, ArcIdx, NodeIdx> flow_;
  // Offset of the mirror of a node; never below the node count.
  NodeIdx dual_shift_;
  // Arcs made by pairwise terms; offset of the mirror of an arc.
  ArcIdx num_primal_arcs_ = 0;
  // False from the first non-submodular term on.
  bool all_submodular_ = true;
  // 0: primal graph only; 1: the mirrored graph has been built.
  std::int32_t stage_ = 0;
  // The latest solve ran its max-flow to the end and wrote the labels; false while one runs and
  // after one that threw.
  bool solved_ = false;
};

// ---------------------------------------------------------------------------------------------

template <class Cap, class ArcIdx, class NodeIdx>
typename Qpbo<Cap, ArcIdx, NodeIdx>::Energy Qpbo<Cap, ArcIdx, NodeIdx>::compute_twice_energy()
    const {
  return twice_energy<Cap, ArcIdx, NodeIdx>(nodes_.data(), arcs_.data(), num_nodes(),
                                            num_primal_arcs_, dual_shift_, stage_ > 0,
                                            const_energy_);
}

template <class Cap, class ArcIdx, class NodeIdx>
void Qpbo<Cap, ArcIdx, NodeIdx>::compute_weak_persistencies() {
  if (stage_ == 0 || !solved_) return;
  weak_persistencies<Cap, ArcIdx, NodeIdx>(nodes_.data(), arcs_.data(), num_nodes(), dual_shift_);
}

}  // namespace tavik
