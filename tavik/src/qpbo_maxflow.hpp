// The two-tree augmenting-path max-flow with timestamps and orphan adoption, and the rules that
// mirror a node and an arc pair into the doubled graph. Both solvers run this one core: the
// serial solver over its whole graph, the parallel solver over one block at a time. All the
// mutable state of a run besides the nodes and arcs lives in a FlowState (the active FIFO, the
// orphans and the time counter), which the serial solver owns once and every block owns itself.
//
// Invariants between scans:
//  1. A node is free (parent_arc == PARENT_NONE) or in the source tree (in_sink_tree clear) or
//     the sink tree (set). A root hangs from its terminal (PARENT_TERMINAL) with a non-zero
//     terminal_cap of its tree's sign; any other tree node's parent_arc leads to its parent.
//  2. Parent chains end at a root of the same tree, without cycles.
//  3. A node is queued exactly when next_active != NO_NODE; the last queued node links to itself.
//  4. No timestamp is above `time`; a timestamp equal to `time` marks a distance validated in the
//     current orphan phase.
//  5. Orphans (PARENT_ORPHAN) exist only between an augmentation and the end of its orphan phase.
//  6. No step allocates between its first change of a capacity or tree link and its last: an
//     augmentation makes room for its orphans first, an adoption for the children it may cut.
//     So an exception (exhausted memory or `time`, a path that cannot progress) leaves every
//     capacity as a complete augmentation left it, and the residual graph represents the same
//     energy; the trees are then to be seeded afresh.
//
// run() = repeat { take a node, grow(), advance time, augment() and adopt_orphans() on a join }.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "qpbo_records.hpp"

namespace tavik {

template <class CapT, class ArcIdxT, class NodeIdxT>
struct GraphTypes {
  using Cap = CapT;
  using ArcIdx = ArcIdxT;
  using NodeIdx = NodeIdxT;
  using Energy = EnergyOf<Cap>;
  using Node = tavik::Node<Cap, ArcIdx, NodeIdx>;
  using Arc = tavik::Arc<Cap, ArcIdx, NodeIdx>;
  static constexpr ArcIdx NO_ARC = ArcValues<ArcIdx>::NO_ARC;
  static constexpr ArcIdx PARENT_NONE = ArcValues<ArcIdx>::PARENT_NONE;
  static constexpr ArcIdx PARENT_TERMINAL = ArcValues<ArcIdx>::PARENT_TERMINAL;
  static constexpr ArcIdx PARENT_ORPHAN = ArcValues<ArcIdx>::PARENT_ORPHAN;
  static constexpr NodeIdx NO_NODE = NodeValues<NodeIdx>::NO_NODE;
};

// The state of one max-flow besides the graph itself.
template <class Cap, class ArcIdx, class NodeIdx>
struct FlowState : GraphTypes<Cap, ArcIdx, NodeIdx> {
  using typename GraphTypes<Cap, ArcIdx, NodeIdx>::Node;
  using GraphTypes<Cap, ArcIdx, NodeIdx>::NO_NODE;

  // Front and back of the active FIFO, threaded through Node::next_active; NO_NODE when empty.
  NodeIdx active_first = NO_NODE;
  NodeIdx active_last = NO_NODE;
  // Orphans made by the latest augmentation, in the order they were cut (root ends last); the
  // orphan phase adopts them from the back, so the newest cut is adopted first.
  std::vector<NodeIdx> orphan_batch;
  // Orphans made by adoptions, first in first out; empty between orphan phases.
  std::vector<NodeIdx> orphans;
  // Counter of growth scans; never wraps (an exhausted counter throws).
  Time time = 0;

  // Empties both queues and resets the counter (the FIFO links in the nodes are the caller's).
  void reset() {
    active_first = active_last = NO_NODE;
    orphan_batch.clear();
    orphans.clear();
    time = 0;
  }

  // Appends v to the active FIFO unless it is queued (or is the current node of a scan).
  void set_active(Node* nodes, NodeIdx v) {
    if (nodes[v].next_active != NO_NODE) return;
    if (active_last == NO_NODE) {
      active_first = v;
    } else {
      nodes[active_last].next_active = v;
    }
    active_last = v;
    nodes[v].next_active = v;
  }
};

// Seeds one node's search tree at the start of a solve: a node with terminal capacity becomes a
// root of its terminal's tree (true: the caller queues it), any other node is free (false).
template <class NodeT>
bool seed_search_tree(NodeT& node) {
  using Values = ArcValues<std::decay_t<decltype(node.parent_arc)>>;
  node.next_active = NodeValues<std::decay_t<decltype(node.next_active)>>::NO_NODE;
  node.set_timestamp(0);
  if (cap::is_zero(node.terminal_cap)) {
    node.parent_arc = Values::PARENT_NONE;
    return false;
  }
  node.set_in_sink_tree(cap::is_negative(node.terminal_cap));
  node.parent_arc = Values::PARENT_TERMINAL;
  node.set_distance(1);
  return true;
}

// One run of the max-flow over borrowed arrays; the arrays must not move while it runs.
template <class Cap, class ArcIdx, class NodeIdx>
class Maxflow : GraphTypes<Cap, ArcIdx, NodeIdx> {
  using T = GraphTypes<Cap, ArcIdx, NodeIdx>;
  using typename T::Arc;
  using typename T::Node;
  using T::NO_ARC;
  using T::NO_NODE;
  using T::PARENT_NONE;
  using T::PARENT_ORPHAN;
  using T::PARENT_TERMINAL;
  using State = FlowState<Cap, ArcIdx, NodeIdx>;

 public:
  // Rejects candidate distances at or above this bound.
  static constexpr std::int64_t INFINITE_DISTANCE = 0x7FFFFFFF;

  Maxflow(Node* nodes, Arc* arcs, State& state) : nodes_(nodes), arcs_(arcs), st_(state) {}

  // Runs until the active FIFO is empty. Throws std::overflow_error when `time` is exhausted or
  // when an augmentation cannot saturate anything (an infinite or NaN bottleneck).
  void run() {
    NodeIdx c = NO_NODE;
    for (;;) {
      if (c != NO_NODE) {
        nodes_[c].next_active = NO_NODE;
        if (nodes_[c].parent_arc == PARENT_NONE) c = NO_NODE;
      }
      if (c == NO_NODE) {
        c = next_active_tree_node();
        if (c == NO_NODE) return;
      }
      const ArcIdx joining = grow(c);
      if (st_.time == 0xFFFFFFFFu) throw std::overflow_error(kTimeOverflowMessage);
      ++st_.time;
      if (joining == NO_ARC) {
        c = NO_NODE;
        continue;
      }
      nodes_[c].next_active = c;  // keeps the current node out of the FIFO
      augment(joining);
      adopt_orphans();
    }
  }

  // Increases the flow along the path through the joining arc a (source tree to sink tree) by its
  // bottleneck, and records the tree links it saturates as orphans. Everything that can fail
  // (a bottleneck that saturates nothing, room for the orphans) comes before the first change.
  void augment(ArcIdx a) {
    const NodeIdx s = arcs_[a ^ 1].head;
    const NodeIdx t = arcs_[a].head;
    std::size_t path_nodes = 2;  // both roots

    Cap x = cap::max_value<Cap>();
    NodeIdx v = s;
    for (ArcIdx p; (p = nodes_[v].parent_arc) != PARENT_TERMINAL; v = arcs_[p].head) {
      cap::lower(x, arcs_[p ^ 1].residual_cap);
      ++path_nodes;
    }
    cap::lower(x, nodes_[v].terminal_cap);
    Cap f = arcs_[a].residual_cap;
    cap::lower(f, x);

    Cap y = cap::max_value<Cap>();
    v = t;
    for (ArcIdx p; (p = nodes_[v].parent_arc) != PARENT_TERMINAL; v = arcs_[p].head) {
      cap::lower(y, arcs_[p].residual_cap);
      ++path_nodes;
    }
    cap::lower(y, cap::neg(nodes_[v].terminal_cap));
    cap::lower(f, y);

    // An integer bottleneck is one of the path's capacities, which the push saturates; so is a
    // floating one of magnitude below the largest finite value.
    if constexpr (std::is_floating_point_v<Cap>) {
      if (!(std::fabs(f) < cap::max_value<Cap>())) check_saturates(a, f);
    }
    if (st_.orphan_batch.capacity() < path_nodes) make_room(st_.orphan_batch, path_nodes);

    arcs_[a ^ 1].residual_cap = cap::add(arcs_[a ^ 1].residual_cap, f);
    arcs_[a].residual_cap = cap::sub(arcs_[a].residual_cap, f);
    push_flow_along_path(s, f, true);
    push_flow_along_path(t, f, false);
    assert(!st_.orphan_batch.empty() || cap::is_zero(arcs_[a].residual_cap));
  }

  // Pushes f from v up to the root of its tree (the source side carries flow down the tree, the
  // sink side up), making an orphan of every node whose link or terminal link saturates. The
  // orphan batch has room for every node of the path.
  void push_flow_along_path(NodeIdx v, Cap f, bool source_side) {
    for (ArcIdx p; (p = nodes_[v].parent_arc) != PARENT_TERMINAL;) {
      const ArcIdx link = source_side ? (p ^ 1) : p;
      const ArcIdx back = source_side ? p : (p ^ 1);
      arcs_[back].residual_cap = cap::add(arcs_[back].residual_cap, f);
      arcs_[link].residual_cap = cap::sub(arcs_[link].residual_cap, f);
      if (cap::is_zero(arcs_[link].residual_cap)) make_orphan(v);
      v = arcs_[p].head;
    }
    const Cap tc = source_side ? cap::sub(nodes_[v].terminal_cap, f)
                               : cap::add(nodes_[v].terminal_cap, f);
    nodes_[v].terminal_cap = tc;
    if (cap::is_zero(tc)) make_orphan(v);
  }

  // Adopts the orphans of the latest augmentation, newest cut first, each together with every
  // orphan that its adoption produces (first in first out) before the next one.
  void adopt_orphans() {
    auto& batch = st_.orphan_batch;
    auto& queue = st_.orphans;
    for (std::size_t k = batch.size(); k-- > 0;) {
      adopt(batch[k]);
      for (std::size_t h = 0; h < queue.size(); ++h) adopt(queue[h]);
      queue.clear();
    }
    batch.clear();
  }

  void process_sink_orphan(NodeIdx i) { process_orphan<true>(i); }
  void process_source_orphan(NodeIdx i) { process_orphan<false>(i); }

 private:
  // Takes queued nodes from the front until one is in a tree; NO_NODE when the FIFO runs empty.
  NodeIdx next_active_tree_node() {
    while (st_.active_first != NO_NODE) {
      const NodeIdx v = st_.active_first;
      NodeIdx next = nodes_[v].next_active;
      if (next == v) {
        st_.active_last = NO_NODE;
        next = NO_NODE;
      }
      st_.active_first = next;
      nodes_[v].next_active = NO_NODE;
      if (nodes_[v].parent_arc != PARENT_NONE) return v;
    }
    return NO_NODE;
  }

  // Growth scan of c: free heads join c's tree, same-tree heads may take c as a shorter parent.
  // Returns the first arc found from the source tree into the sink tree, or NO_ARC.
  ArcIdx grow(NodeIdx c) {
    Node* const nodes = nodes_;
    const Arc* const arcs = arcs_;
    const bool sink = nodes[c].in_sink_tree();
    const Time c_time = nodes[c].timestamp();
    const std::uint32_t c_dist = nodes[c].distance();
    for (ArcIdx a = nodes[c].first_arc; a != NO_ARC; a = arcs[a].next_arc) {
      if (cap::is_zero(arcs[sink ? (a ^ 1) : a].residual_cap)) continue;
      const NodeIdx j = arcs[a].head;
      Node& nj = nodes[j];
      if (nj.parent_arc == PARENT_NONE) {
        nj.set_in_sink_tree(sink);
        nj.parent_arc = a ^ 1;
        nj.set_timestamp(c_time);
        nj.set_distance(c_dist + 1);
        st_.set_active(nodes, j);
      } else if (nj.in_sink_tree() != sink) {
        return sink ? (a ^ 1) : a;
      } else if (nj.timestamp() <= c_time && nj.distance() > c_dist) {
        nj.parent_arc = a ^ 1;
        nj.set_distance(c_dist + 1);
      }
    }
    return NO_ARC;
  }

  // Grows a queue's capacity to at least n, geometrically.
  TAVIK_COLD static void make_room(std::vector<NodeIdx>& queue, std::size_t n) {
    reserve_geometric(queue, n);
  }

  void make_orphan(NodeIdx v) {
    assert(st_.orphan_batch.size() < st_.orphan_batch.capacity());
    nodes_[v].parent_arc = PARENT_ORPHAN;
    st_.orphan_batch.push_back(v);
  }

  // A floating bottleneck f that is NaN, infinite or of the largest finite magnitude MAX. Pushing
  // f saturates the capacities equal to it, and only when it is finite: -MAX, being below the
  // initial bound MAX, is one of the path's capacities; MAX may be the bound itself. Throws before
  // anything changes when nothing would saturate (a NaN joining arc, -inf, or infinite and NaN
  // capacities only).
  TAVIK_COLD void check_saturates(ArcIdx a, Cap f) const {
    if (std::isfinite(f)) {
      if (f < cap::max_value<Cap>() || arcs_[a].residual_cap == f) return;
      NodeIdx v = arcs_[a ^ 1].head;
      for (ArcIdx p; (p = nodes_[v].parent_arc) != PARENT_TERMINAL; v = arcs_[p].head) {
        if (arcs_[p ^ 1].residual_cap == f) return;
      }
      if (nodes_[v].terminal_cap == f) return;
      v = arcs_[a].head;
      for (ArcIdx p; (p = nodes_[v].parent_arc) != PARENT_TERMINAL; v = arcs_[p].head) {
        if (arcs_[p].residual_cap == f) return;
      }
      if (cap::neg(nodes_[v].terminal_cap) == f) return;
    }
    throw std::overflow_error(kNoProgressMessage);
  }

  void adopt(NodeIdx v) {
    if (nodes_[v].in_sink_tree()) {
      process_orphan<true>(v);
    } else {
      process_orphan<false>(v);
    }
  }

  // Gives orphan i the usable same-tree neighbour with the shortest validated path to the
  // terminal (first in list order among equals) as parent, or frees it: then its usable
  // neighbours are queued and its children become orphans.
  template <bool kSink>
  void process_orphan(NodeIdx i) {
    Node* const nodes = nodes_;
    const Arc* const arcs = arcs_;
    const Time now = st_.time;
    std::int64_t best_distance = INFINITE_DISTANCE;
    ArcIdx best_arc = PARENT_NONE;
    std::size_t degree = 0;

    for (ArcIdx a = nodes[i].first_arc; a != NO_ARC; a = arcs[a].next_arc) {
      ++degree;
      if (cap::is_zero(arcs[kSink ? a : (a ^ 1)].residual_cap)) continue;
      const NodeIdx j = arcs[a].head;
      if (nodes[j].in_sink_tree() != kSink || nodes[j].parent_arc == PARENT_NONE) continue;

      std::int64_t d = 0;
      if (!walk_to_terminal(j, now, d) || d >= INFINITE_DISTANCE) continue;
      if (d < best_distance) {
        best_distance = d;
        best_arc = a;
      }
      for (NodeIdx n = j; nodes[n].timestamp() != now; n = arcs[nodes[n].parent_arc].head) {
        nodes[n].set_timestamp(now);
        nodes[n].set_distance(static_cast<std::uint32_t>(d));
        --d;
      }
    }

    if (best_arc != PARENT_NONE) {
      nodes[i].parent_arc = best_arc;
      nodes[i].set_timestamp(now);
      nodes[i].set_distance(static_cast<std::uint32_t>(best_distance + 1));
      return;
    }

    // Room for every child before i is freed: nothing below allocates.
    if (st_.orphans.capacity() - st_.orphans.size() < degree) {
      make_room(st_.orphans, st_.orphans.size() + degree);
    }
    nodes[i].parent_arc = PARENT_NONE;
    for (ArcIdx a = nodes[i].first_arc; a != NO_ARC; a = arcs[a].next_arc) {
      const NodeIdx j = arcs[a].head;
      if (nodes[j].in_sink_tree() != kSink || nodes[j].parent_arc == PARENT_NONE) continue;
      if (!cap::is_zero(arcs[kSink ? a : (a ^ 1)].residual_cap)) st_.set_active(nodes, j);
      const ArcIdx p = nodes[j].parent_arc;
      if (p != PARENT_TERMINAL && p != PARENT_ORPHAN && arcs[p].head == i) {
        nodes[j].parent_arc = PARENT_ORPHAN;
        st_.orphans.push_back(j);
      }
    }
  }

  // Counts the nodes from j to its terminal into d, stopping at a node validated in this phase
  // (adding its distance) or at a root (which it validates). False when the chain meets an
  // orphan; nothing is written then.
  bool walk_to_terminal(NodeIdx j, Time now, std::int64_t& d) {
    for (NodeIdx n = j;;) {
      if (nodes_[n].timestamp() == now) {
        d += nodes_[n].distance();
        return true;
      }
      ++d;
      const ArcIdx p = nodes_[n].parent_arc;
      if (p == PARENT_TERMINAL) {
        nodes_[n].set_timestamp(now);
        nodes_[n].set_distance(1);
        return true;
      }
      if (p == PARENT_ORPHAN) return false;
      n = arcs_[p].head;
    }
  }

  Node* nodes_;
  Arc* arcs_;
  State& st_;
};

// Rules that build the mirrored half of a graph, shared by the serial second stage (whole graph,
// index order) and the parallel one (block by block). s = dual_shift, M = num_primal_arcs.
template <class Cap, class ArcIdx, class NodeIdx>
struct Mirror : GraphTypes<Cap, ArcIdx, NodeIdx> {
  using T = GraphTypes<Cap, ArcIdx, NodeIdx>;
  using typename T::Arc;
  using typename T::Node;
  using State = FlowState<Cap, ArcIdx, NodeIdx>;

  // Writes the mirror of primal node i: negated terminal capacity, the opposite tree, the same
  // timestamp and distance, and the mirror of the sister of i's parent arc as parent.
  static void node(Node* nodes, NodeIdx i, NodeIdx s, ArcIdx m) {
    const Node& n = nodes[i];
    Node& c = nodes[static_cast<NodeIdx>(i + s)];
    c.terminal_cap = cap::neg(n.terminal_cap);
    c.set_in_sink_tree(!n.in_sink_tree());
    c.set_timestamp(n.timestamp());
    c.set_distance(n.distance());
    const ArcIdx p = n.parent_arc;
    c.parent_arc = p > T::PARENT_ORPHAN ? p : static_cast<ArcIdx>((p ^ 1) + m);
  }

  // Writes and links the mirror of the arc pair (t, t ^ 1), t even. A non-submodular pair (head
  // of t at or above s) is linked itself too, and its four end nodes are queued in `state`.
  static void arc_pair(Node* nodes, Arc* arcs, ArcIdx t, NodeIdx s, ArcIdx m, State& state) {
    const NodeIdx u = arcs[t ^ 1].head;
    const NodeIdx v = arcs[t].head;
    const NodeIdx u_mirror = static_cast<NodeIdx>(u + s);
    const ArcIdx tm = static_cast<ArcIdx>(t + m);
    if (v < s) {
      const NodeIdx v_mirror = static_cast<NodeIdx>(v + s);
      write(nodes, arcs, tm, v_mirror, u_mirror, arcs[t].residual_cap);
      write(nodes, arcs, tm + 1, u_mirror, v_mirror, arcs[t ^ 1].residual_cap);
      return;
    }
    const NodeIdx w = static_cast<NodeIdx>(v - s);
    prepend(nodes, arcs, t, u);
    prepend(nodes, arcs, t ^ 1, v);
    write(nodes, arcs, tm, w, u_mirror, arcs[t].residual_cap);
    write(nodes, arcs, tm + 1, u_mirror, w, arcs[t ^ 1].residual_cap);
    state.set_active(nodes, u);
    state.set_active(nodes, u_mirror);
    state.set_active(nodes, w);
    state.set_active(nodes, v);
  }

  static void prepend(Node* nodes, Arc* arcs, ArcIdx a, NodeIdx tail) {
    arcs[a].next_arc = nodes[tail].first_arc;
    nodes[tail].first_arc = a;
  }

 private:
  static void write(Node* nodes, Arc* arcs, ArcIdx a, NodeIdx tail, NodeIdx head, Cap residual) {
    arcs[a].head = head;
    arcs[a].residual_cap = residual;
    prepend(nodes, arcs, a, tail);
  }
};

}  // namespace tavik
