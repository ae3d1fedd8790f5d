// ParallelQpbo: the block-parallel QPBO solver. The caller puts every node into a block (ids
// 0..65535). Terms inside a block become that block's arcs; terms between two blocks become
// boundary arcs, chained per pair of blocks and kept out of every out-list. solve() then
//   1. doubles the graph (room for the mirrors) when some term is non-submodular,
//   2. seeds the search trees of every block from the terminal capacities,
//   3. phase 1: runs each block's max-flow on worker threads (blocks handed out by an atomic
//      counter); a block with its own non-submodular term builds its mirrored half and runs again,
//   4. orders the block pairs by how many boundary arcs join nodes in different tree states,
//   5. phase 2: merges blocks pair by pair on worker threads, linking the pair's boundary arcs and
//      re-running the max-flow of the merged block, until every group of joined blocks is one,
//   6. builds the mirrored half of every remaining block that lacks one, and labels the nodes.
// Each block runs the serial solver's max-flow core on its own FlowState, so the final residual
// graph is a maximum flow of the whole (doubled) graph and the labels equal the serial solver's.
//
// Invariants:
//  1. Until phase 2, every out-list holds only arcs whose two ends lie in one block, so block
//     max-flows on different threads touch disjoint nodes and arcs.
//  2. A block's node list holds its primal nodes (and, after merges, those of absorbed blocks);
//     its arc list the even arcs whose mirrors its second stage must still build.
//  3. A boundary chain (newest even arc first, linked through next_arc) exists per block pair.
//  4. Representatives form a forest: find(b) is the block into which b has been merged.
//  5. After a failure inside a parallel operation the solver is unusable: every later operation
//     but destruction and the thread-count accessors throws StateError.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "qpbo.hpp"
#include "qpbo_maxflow.hpp"
#include "qpbo_records.hpp"
#include "qpbo_results.hpp"

namespace tavik {

// Key of a pair of distinct blocks: the larger id in the high 16 bits, the smaller in the low.
using BlockPairKey = std::uint32_t;

inline BlockPairKey block_pair_key(std::uint16_t a, std::uint16_t b) {
  return (BlockPairKey(std::max(a, b)) << 16) | BlockPairKey(std::min(a, b));
}

// Keys share their low bits across many pairs; mix them so the tables spread them.
struct BlockPairHash {
  std::size_t operator()(BlockPairKey key) const noexcept {
    std::uint64_t x = key;
    x = (x ^ (x >> 16)) * 0x45D9F3B3335B369ull;
    x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};

// Locks m, first retrying briefly without sleeping: the merge phase's critical sections last
// about a microsecond, far less than a sleep and a wake-up.
inline void lock_spinning(std::mutex& m) {
  for (int k = 0; k < 200; ++k) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m.lock();
}

// Runs body(t) for t in [0, count) on `count` threads and joins them all in start order. An
// exception never leaves a worker: the first failure (a thread that cannot be started, or the
// lowest-numbered worker that threw) is rethrown on the caller's thread after every join.
template <class Body>
void run_workers(std::uint32_t count, Body&& body) {
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  std::exception_ptr start_failure;
  try {
    for (std::uint32_t t = 0; t < count; ++t) {
      threads.emplace_back([&body, &failures, t] {
        try {
          body(t);
        } catch (...) {
          failures[t] = std::current_exception();
        }
      });
    }
  } catch (...) {
    start_failure = std::current_exception();
  }
  for (auto& thread : threads) thread.join();
  if (start_failure) std::rethrow_exception(start_failure);
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Index of the lowest set bit of a non-zero word, by a de Bruijn multiplication.
constexpr int lowest_set_bit_portable(std::uint64_t word) {
  constexpr int kIndex[64] = {
      0,  1,  48, 2,  57, 49, 28, 3,  61, 58, 50, 42, 38, 29, 17, 4,  62, 55, 59, 36, 53, 51,
      43, 22, 45, 39, 33, 30, 24, 18, 12, 5,  63, 47, 56, 27, 60, 41, 37, 16, 54, 35, 52, 21,
      44, 32, 23, 11, 46, 26, 40, 15, 34, 20, 31, 10, 25, 14, 19, 9,  13, 8,  7,  6};
  return kIndex[((word & (0 - word)) * 0x03F79D71B4CB0A89ull) >> 58];
}

// The same through the compiler's instruction where it has one.
inline int lowest_set_bit(std::uint64_t word) {
#if defined(__GNUC__)
  return __builtin_ctzll(word);
#else
  return lowest_set_bit_portable(word);
#endif
}

// A set of positions 0..n-1 that finds its smallest member in a few word operations: a tree of
// 64-bit words whose bit k says whether word k of the level below is non-zero.
class PositionSet {
 public:
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

  // Makes the set {0, ..., n-1}.
  void assign_all(std::uint32_t n) {
    levels_.clear();
    std::uint64_t count = n;
    do {
      const std::uint64_t words = (count + 63) / 64;
      std::vector<std::uint64_t> level(words, ~std::uint64_t(0));
      if (count % 64) level.back() = (std::uint64_t(1) << (count % 64)) - 1;
      if (count == 0) level.assign(1, 0);
      levels_.push_back(std::move(level));
      count = words;
    } while (count > 1);
  }

  void erase(std::uint32_t i) {
    std::uint64_t index = i;
    for (auto& level : levels_) {
      std::uint64_t& word = level[index / 64];
      word &= ~(std::uint64_t(1) << (index % 64));
      if (word != 0) return;
      index /= 64;
    }
  }

  void insert(std::uint32_t i) {
    std::uint64_t index = i;
    for (auto& level : levels_) {
      std::uint64_t& word = level[index / 64];
      const bool was_empty = word == 0;
      word |= std::uint64_t(1) << (index % 64);
      if (!was_empty) return;
      index /= 64;
    }
  }

  // The smallest member, or NONE.
  std::uint32_t first() const {
    if (levels_.empty() || levels_.back()[0] == 0) return NONE;
    std::uint64_t index = 0;
    for (std::size_t k = levels_.size(); k-- > 0;) {
      index = index * 64 + static_cast<std::uint64_t>(lowest_set_bit(levels_[k][index]));
    }
    return static_cast<std::uint32_t>(index);
  }

 private:
  std::vector<std::vector<std::uint64_t>> levels_;
};

template <class Cap, class ArcIdx, class NodeIdx>
class ParallelQpbo : GraphTypes<Cap, ArcIdx, NodeIdx> {
  using T = GraphTypes<Cap, ArcIdx, NodeIdx>;
  using typename T::Arc;
  using typename T::Node;
  using T::NO_ARC;
  using T::NO_NODE;
  using T::PARENT_NONE;
  using Flow = Maxflow<Cap, ArcIdx, NodeIdx>;
  using Mirrors = Mirror<Cap, ArcIdx, NodeIdx>;
  static constexpr std::uint32_t NO_SEGMENT = std::numeric_limits<std::uint32_t>::max();

 public:
  using Energy = typename T::Energy;

  // The state of one block. Cache-line aligned: different threads write neighbouring blocks.
  struct alignas(64) Block {
    explicit Block(ParallelQpbo* solver) : owner(solver) {}

    // Runs the max-flow over the block's own nodes and arcs until its active queue is empty.
    void maxflow() { Flow(owner->nodes_.data(), owner->arcs_.data(), flow).run(); }
    // Appends node i (of this block) to the block's active queue unless it is queued.
    void set_active(NodeIdx i) { flow.set_active(owner->nodes_.data(), i); }

    // The solver whose nodes and arcs the block's operations read and write.
    ParallelQpbo* owner;
    // Part of a merge under way in phase 2 (read and written under the merge lock only).
    bool busy = false;
    // Active queue, orphan queues and time counter of the block's max-flow.
    FlowState<Cap, ArcIdx, NodeIdx> flow;
    // The block's node list through next_node_in_block; NO_NODE when empty.
    NodeIdx node_first = NO_NODE;
    NodeIdx node_last = NO_NODE;
    // The block's arc list through next_arc_in_block; NO_ARC when empty.
    ArcIdx arc_first = NO_ARC;
    ArcIdx arc_last = NO_ARC;
    // False once a non-submodular term joins two of its nodes, or a merge brings one in.
    bool all_submodular = true;
    // 1 once the block's mirrored half has been built.
    std::int32_t stage = 0;
  };

  // One pair of blocks joined by boundary arcs, an entry of the phase-2 work list.
  struct BoundarySegment {
    // Newest boundary arc of the pair; older ones follow through next_arc.
    ArcIdx first_boundary_arc;
    // Every term between the two blocks was submodular.
    bool all_submodular;
    std::uint16_t block_lo;
    std::uint16_t block_hi;
    // Boundary arcs joining nodes in different tree states after phase 1; the sort key. As wide
    // as an arc index: a pair of blocks can have more than 2^31 boundary arcs.
    std::int64_t crossing_count;
  };

  // Reserves room for the expected nodes, terms and blocks (nodes and arcs twice over when
  // expect_nonsubmodular); counts beyond 64 bits saturate and are refused. expected_nodes is the
  // first dual_shift.
  ParallelQpbo(std::uint64_t expected_nodes, std::uint64_t expected_pairwise_terms,
               bool expect_nonsubmodular, std::uint64_t expected_blocks)
      : num_threads_(std::thread::hardware_concurrency()),
        dual_shift_(static_cast<NodeIdx>(expected_nodes)) {
    const std::uint64_t f = expect_nonsubmodular ? 2 : 1;
    const std::uint64_t arcs = saturating_mul(2, expected_pairwise_terms);
    nodes_.reserve(static_cast<std::size_t>(saturating_mul(f, expected_nodes)));
    node_block_.reserve(static_cast<std::size_t>(saturating_mul(f, expected_nodes)));
    next_node_in_block_.reserve(static_cast<std::size_t>(expected_nodes));
    arcs_.reserve(static_cast<std::size_t>(saturating_mul(f, arcs)));
    next_arc_in_block_.reserve(static_cast<std::size_t>(saturating_add(arcs, 2)));
    blocks_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected_blocks, 65536)));
  }
  ParallelQpbo(const ParallelQpbo&) = delete;
  ParallelQpbo& operator=(const ParallelQpbo&) = delete;

  // ---- Settings (never fail) ----

  // Worker threads of the parallel operations; 0 runs one worker.
  std::uint32_t get_num_threads() const noexcept { return num_threads_; }
  void set_num_threads(std::uint32_t n) noexcept { num_threads_ = n; }

  // ---- Build (before solve) ----

  // Appends num default nodes to `block`, creating every block id up to it; returns the first.
  NodeIdx add_node(std::uint64_t num, std::uint16_t block) {
    refuse_if_unusable();
    refuse_if_solved("add nodes");
    const std::uint64_t count = nodes_.size();
    check_node_room<NodeIdx>(count, num);
    check_shift_room<NodeIdx>(count, num, dual_shift_);
    const std::uint64_t new_count = count + num;
    const std::uint64_t new_shift = new_count > dual_shift_ ? dual_shift_ + num : dual_shift_;
    if (!all_submodular_) check_mirror_room<NodeIdx>(new_count, new_shift);
    // Grow every array first so that a failed allocation changes nothing.
    reserve_geometric(nodes_, new_count);
    reserve_geometric(node_block_, new_count);
    reserve_geometric(next_node_in_block_, new_count);
    if (block >= blocks_.size()) {
      reserve_geometric(blocks_, std::uint64_t(block) + 1);
      reserve_geometric(block_representative_, std::uint64_t(block) + 1);
    }
    if (new_count > dual_shift_) {
      if (!all_submodular_) {
        for (Arc& arc : arcs_) {
          if (arc.head >= dual_shift_) arc.head = static_cast<NodeIdx>(arc.head + num);
        }
      }
      dual_shift_ = static_cast<NodeIdx>(new_shift);
    }
    resize_nodes(nodes_, new_count);
    while (block >= blocks_.size()) {
      block_representative_.push_back(static_cast<std::uint16_t>(blocks_.size()));
      blocks_.emplace_back(this);
    }
    node_block_.resize(static_cast<std::size_t>(new_count), block);
    next_node_in_block_.resize(static_cast<std::size_t>(new_count), NO_NODE);
    if (num > 0) {
      Block& b = blocks_[block];
      if (b.node_last == NO_NODE) {
        b.node_first = static_cast<NodeIdx>(count);
      } else {
        next_node_in_block_[b.node_last] = static_cast<NodeIdx>(count);
      }
      for (std::uint64_t k = count; k + 1 < new_count; ++k) {
        next_node_in_block_[k] = static_cast<NodeIdx>(k + 1);
      }
      b.node_last = static_cast<NodeIdx>(new_count - 1);
    }
    return static_cast<NodeIdx>(count);
  }

  void add_unary_term(NodeIdx i, Cap e0, Cap e1) {
    refuse_if_unusable();
    refuse_if_solved("add unary terms");
    check_node(i);
    nodes_[i].terminal_cap = cap::add(nodes_[i].terminal_cap, cap::sub(e1, e0));
    const_energy_ = cap::energy_add(const_energy_, cap::to_energy(e0));
  }

  void add_pairwise_term(NodeIdx i, NodeIdx j, Cap e00, Cap e01, Cap e10, Cap e11) {
    refuse_if_unusable();
    refuse_if_solved("add pairwise terms");
    check_node(i);
    check_node(j);
    check_arc_room<ArcIdx>(arcs_.size(), 1);
    const std::uint16_t bi = node_block_[i], bj = node_block_[j];
    const TermSplit<Cap> split(e00, e01, e10, e11);
    if (!split.submodular) check_mirror_room<NodeIdx>(nodes_.size(), dual_shift_);
    // Make room in every container first: nothing below can throw.
    if (arcs_.capacity() - arcs_.size() < 2) {
      arcs_.reserve(std::max<std::size_t>(2 * arcs_.capacity(), arcs_.size() + 2));
    }
    next_arc_in_block_.resize(static_cast<std::size_t>(num_primal_arcs_) + 2, NO_ARC);
    if (bi != bj) {
      make_room_for_one(boundary_arcs_);
      if (!split.submodular) make_room_for_one(nonsubmodular_pairs_);
    }

    const NodeIdx h = split.submodular ? j : static_cast<NodeIdx>(j + dual_shift_);
    const ArcIdx a = num_primal_arcs_;
    if (!split.submodular) all_submodular_ = false;
    if (bi == bj) {
      if (split.submodular) {
        arcs_.push_back(Arc{j, nodes_[i].first_arc, split.cij});
        nodes_[i].first_arc = a;
        arcs_.push_back(Arc{i, nodes_[j].first_arc, split.cji});
        nodes_[j].first_arc = a + 1;
      } else {
        arcs_.push_back(Arc{h, NO_ARC, split.cij});
        arcs_.push_back(Arc{i, NO_ARC, split.cji});
        blocks_[bi].all_submodular = false;
      }
      append_arc_to_block(a, bi);
    } else {
      const BlockPairKey key = block_pair_key(bi, bj);
      arcs_.push_back(Arc{h, chain_boundary_arc(key, a), split.cij});
      arcs_.push_back(Arc{i, NO_ARC, split.cji});
      if (!split.submodular) nonsubmodular_pairs_.insert(key);
    }
    num_primal_arcs_ = static_cast<ArcIdx>(num_primal_arcs_ + 2);
    apply_term_shares(i, j, split, e00);
  }

  // `count` terms, term(k) giving the k-th as a PairwiseTerm, inserted one by one on this
  // thread. All of them are checked and room is made in every container first (the block pairs
  // new to the hash tables are counted in a set of their own), so a refused batch changes
  // nothing.
  template <class Term>
  void add_pairwise_terms(std::uint64_t count, Term&& term) {
    if (count == 0) return;
    refuse_if_unusable();
    refuse_if_solved("add pairwise terms");
    tsl::robin_set<BlockPairKey, BlockPairHash> new_boundary, new_nonsubmodular;
    bool cross = false, cross_nonsubmodular = false;
    const bool mirror_room = has_mirror_room<NodeIdx>(nodes_.size(), dual_shift_);
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto t = term(k);
      check_node(t.i);
      check_node(t.j);
      if (!mirror_room && !TermSplit<Cap>::is_submodular(t.e00, t.e01, t.e10, t.e11)) {
        throw std::overflow_error(kNodeOverflowMessage);
      }
      const std::uint16_t b = node_block_[t.i], c = node_block_[t.j];
      if (b == c) continue;
      const BlockPairKey key = block_pair_key(b, c);
      cross = true;
      if (boundary_arcs_.find(key) == boundary_arcs_.end()) new_boundary.insert(key);
      if (!TermSplit<Cap>(t.e00, t.e01, t.e10, t.e11).submodular) {
        cross_nonsubmodular = true;
        if (nonsubmodular_pairs_.find(key) == nonsubmodular_pairs_.end()) {
          new_nonsubmodular.insert(key);
        }
      }
    }
    check_arc_room<ArcIdx>(arcs_.size(), count);
    reserve_geometric(arcs_, arcs_.size() + 2 * count);
    reserve_geometric(next_arc_in_block_, std::uint64_t(num_primal_arcs_) + 2 * count + 2);
    if (cross) make_room_for(boundary_arcs_, new_boundary.size());
    if (cross_nonsubmodular) make_room_for(nonsubmodular_pairs_, new_nonsubmodular.size());
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto t = term(k);
      add_pairwise_term(t.i, t.j, t.e00, t.e01, t.e10, t.e11);
    }
  }

  // Inserts `count` terms (arrays i, j, e00, e01, e10, e11) on worker threads, each owning a
  // range of block ids: the result equals inserting them one by one (but for the order of a
  // boundary chain whose terms come from both of its blocks). Everything is validated first.
  //
  // The arrays are the caller's and another thread may rewrite them during the call: memory is
  // addressed only with index values read once and checked where they are read. With several
  // workers the check pass records the block of every term's node i, so that each term has
  // exactly one owner whatever the arrays hold later; a worker that then reads an index out of
  // range, or a node i outside that block, fails the call (the solver becomes unusable), and so
  // does an index out of range in the closing pass. Arrays that change during the call give a
  // wrong energy, never a wrong address.
  void add_pairwise_terms_parallel(std::uint64_t count, const NodeIdx* i, const NodeIdx* j,
                                   const Cap* e00, const Cap* e01, const Cap* e10,
                                   const Cap* e11) {
    refuse_if_unusable();
    refuse_if_solved("add pairwise terms");
    if (count == 0) return;
    check_arc_room<ArcIdx>(arcs_.size(), count);
    const std::uint32_t num_blocks = static_cast<std::uint32_t>(blocks_.size());
    // No block means no node: the check pass then refuses the first term before `range` below
    // divides by `workers`.
    const std::uint32_t workers = std::min(num_blocks, std::max(num_threads_, 1u));
    const std::uint64_t n = num_nodes();

    // The check pass changes nothing of the solver: every index is read once and checked, and
    // the block of node i recorded for several workers. Large batches are checked in chunks on
    // the workers; the first refused term in index order is the one reported.
    const bool one_worker = workers <= 1;
    RecordVector<std::uint16_t> term_block(one_worker ? 0 : static_cast<std::size_t>(count));
    const bool mirror_room = has_mirror_room<NodeIdx>(nodes_.size(), dual_shift_);
    const auto check = [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t k = first; k < last; ++k) {
        const NodeIdx ik = read_once(i + k), jk = read_once(j + k);
        if (ik >= n) throw_node_out_of_range(ik, n);
        if (jk >= n) throw_node_out_of_range(jk, n);
        if (!mirror_room && !TermSplit<Cap>::is_submodular(e00[k], e01[k], e10[k], e11[k])) {
          throw std::overflow_error(kNodeOverflowMessage);
        }
        if (!one_worker) term_block[static_cast<std::size_t>(k)] = node_block_[ik];
      }
    };
    const std::uint32_t chunks =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(workers, (count >> 16) + 1));
    if (chunks <= 1) {
      check(0, count);
    } else {
      const std::uint64_t chunk = (count + chunks - 1) / chunks;
      run_workers(chunks, [&](std::uint32_t t) {
        check(std::min(count, t * chunk), std::min(count, (t + 1) * chunk));
      });
    }
    const std::uint64_t f = arcs_.size();
    reserve_geometric(arcs_, f + 2 * count);
    reserve_geometric(next_arc_in_block_, f + 2 * count + 2);
    if (batch_hook_ != nullptr) batch_hook_(0);
    const std::uint32_t range = (num_blocks + workers - 1) / workers;
    std::vector<char> saw_nonsubmodular(workers, 0);

    // The workers write every new arc and the arc-list links of their own terms.
    arcs_.resize(static_cast<std::size_t>(f + 2 * count));
    num_primal_arcs_ = static_cast<ArcIdx>(num_primal_arcs_ + 2 * count);
    next_arc_in_block_.resize(static_cast<std::size_t>(num_primal_arcs_) + 2);
    next_arc_in_block_[num_primal_arcs_] = next_arc_in_block_[num_primal_arcs_ + 1] = NO_ARC;

    std::mutex boundary_mutex;
    // Worker t takes the terms whose node i lies in its blocks: by the recorded blocks, or all
    // of them when it is the only one.
    const auto worker = [&](std::uint32_t t, auto by_record) {
      const std::uint32_t lo = t * range, hi = lo + range;
      Node* const nodes = nodes_.data();
      Arc* const arcs = arcs_.data();
      for (std::uint64_t k = 0; k < count; ++k) {
        std::uint16_t b;
        NodeIdx ik;
        if constexpr (by_record) {
          b = term_block[static_cast<std::size_t>(k)];
          if (b < lo || b >= hi) continue;
          ik = read_once(i + k);
          if (ik >= n) throw_node_out_of_range(ik, n);
          if (node_block_[ik] != b) throw_changed_during_call();
        } else {
          ik = read_once(i + k);
          if (ik >= n) throw_node_out_of_range(ik, n);
          b = node_block_[ik];
        }
        const NodeIdx jk = read_once(j + k);
        if (jk >= n) throw_node_out_of_range(jk, n);
        const std::uint16_t c = node_block_[jk];
        const ArcIdx a = static_cast<ArcIdx>(f + 2 * k);
        next_arc_in_block_[a] = next_arc_in_block_[a + 1] = NO_ARC;
        const TermSplit<Cap> split(read_once(e00 + k), read_once(e01 + k), read_once(e10 + k),
                                   read_once(e11 + k));
        if (!split.submodular && !mirror_room) throw_changed_during_call();
        const NodeIdx head = split.submodular ? jk : static_cast<NodeIdx>(jk + dual_shift_);
        if (!split.submodular) saw_nonsubmodular[t] = 1;
        if (b == c) {
          if (split.submodular) {
            arcs[a] = Arc{jk, nodes[ik].first_arc, split.cij};
            nodes[ik].first_arc = a;
            arcs[a + 1] = Arc{ik, nodes[jk].first_arc, split.cji};
            nodes[jk].first_arc = a + 1;
          } else {
            arcs[a] = Arc{head, NO_ARC, split.cij};
            arcs[a + 1] = Arc{ik, NO_ARC, split.cji};
            blocks_[b].all_submodular = false;
          }
          append_arc_to_block(a, b);
        } else {
          const BlockPairKey key = block_pair_key(b, c);
          {
            std::lock_guard<std::mutex> lock(boundary_mutex);
            arcs[a] = Arc{head, chain_boundary_arc(key, a), split.cij};
            if (!split.submodular) nonsubmodular_pairs_.insert(key);
          }
          arcs[a + 1] = Arc{ik, NO_ARC, split.cji};
        }
      }
    };
    run_or_break([&] {
      if (one_worker) {
        run_workers(1, [&](std::uint32_t t) { worker(t, std::false_type{}); });
      } else {
        run_workers(workers, [&](std::uint32_t t) { worker(t, std::true_type{}); });
      }
    });
    if (batch_hook_ != nullptr) batch_hook_(1);

    // Terminal capacities and the constant of the whole batch, in index order, on this thread:
    // a cross-block term touches nodes of two workers. The arrays are read again, each index
    // checked where it is read.
    run_or_break([&] {
      for (std::uint64_t k = 0; k < count; ++k) {
        const NodeIdx ik = read_once(i + k), jk = read_once(j + k);
        if (ik >= n) throw_node_out_of_range(ik, n);
        if (jk >= n) throw_node_out_of_range(jk, n);
        const Cap a00 = read_once(e00 + k);
        apply_term_shares(ik, jk,
                          TermSplit<Cap>(a00, read_once(e01 + k), read_once(e10 + k),
                                         read_once(e11 + k)),
                          a00);
      }
    });
    for (char s : saw_nonsubmodular) {
      if (s) all_submodular_ = false;
    }
  }

  // ---- Solve ----

  // Computes a minimum cut and labels every primal node; a second call does nothing.
  void solve() {
    refuse_if_unusable();
    if (solved_) return;
    StepClock clock(step_seconds_);
    if (!all_submodular_) double_graph();
    run_or_break([&] {
      clock.lap();
      solve_phase1();
      clock.lap();
      build_boundary_segments();
      clock.lap();
      solve_phase2();
      clock.lap();
      complete_second_stages();
      write_labels();
      clock.lap();
    });
    solved_ = true;
  }

  void compute_weak_persistencies() {
    refuse_if_unusable();
    if (stage_ == 0) return;
    weak_persistencies<Cap, ArcIdx, NodeIdx>(nodes_.data(), arcs_.data(), num_nodes(), dual_shift_);
  }

  // ---- Query ----

  int get_label(NodeIdx i) const {
    refuse_if_unusable();
    check_node(i);
    return nodes_[i].label();
  }

  Energy compute_twice_energy() const {
    refuse_if_unusable();
    return twice_energy<Cap, ArcIdx, NodeIdx>(nodes_.data(), arcs_.data(), num_nodes(),
                                              num_primal_arcs_, dual_shift_, stage_ > 0,
                                              const_energy_);
  }

  // Number of primal nodes (what add_node added).
  std::uint64_t num_nodes() const { return stage_ > 0 ? nodes_.size() - dual_shift_ : nodes_.size(); }
  std::uint64_t num_blocks() const { return blocks_.size(); }

  // Out-lists and, with after_maxflow (right after solve()), trees and termination; for tests.
  std::string check_invariants(bool after_maxflow) const {
    return check_graph(nodes_, arcs_, after_maxflow);
  }

 private:
  friend struct TestAccess<ParallelQpbo>;

  // Wall-clock seconds of the steps of the last solve: setup (doubling), phase 1 (with the trees),
  // boundary segments, phase 2, completion and labels. Read by the benchmarks only.
  struct StepClock {
    explicit StepClock(double* out) : out_(out), last_(std::chrono::steady_clock::now()) {}
    void lap() {
      const auto now = std::chrono::steady_clock::now();
      out_[step_++] = std::chrono::duration<double>(now - last_).count();
      last_ = now;
    }
    double* out_;
    std::chrono::steady_clock::time_point last_;
    int step_ = 0;
  };

  // ---- Guards ----

  void refuse_if_unusable() const {
    if (unusable_) throw_unusable();
  }

  [[noreturn]] TAVIK_COLD static void throw_unusable() {
    throw StateError("The solver is unusable: an earlier parallel operation failed.");
  }

  void refuse_if_solved(const char* what) const {
    if (solved_) throw_state_error(what, "after solve().");
  }

  void check_node(NodeIdx i) const {
    if (i >= num_nodes()) throw_node_out_of_range(i, num_nodes());
  }

  // Runs f; if it throws, the solver is left part-way and becomes unusable.
  template <class F>
  void run_or_break(F&& f) {
    try {
      f();
    } catch (...) {
      unusable_ = true;
      throw;
    }
  }


  // ---- Terms ----

  // Grows a hash table ahead of an insert, so that the insert itself cannot throw.
  template <class Table>
  static void make_room_for_one(Table& table) {
    if (table.size() >= load_threshold(table)) {
      table.rehash(std::max<std::size_t>(2 * table.bucket_count(), 16));
    }
  }

  // The same ahead of the `extra` inserts of a batch: make_room_for_one, called before each
  // term of it, then never rehashes (the table stays below its threshold). Growth is at least
  // twofold.
  template <class Table>
  static void make_room_for(Table& table, std::size_t extra) {
    if (table.size() + extra >= load_threshold(table)) {
      table.reserve(std::max(table.size() + extra + 1, 2 * table.size()));
    }
  }

  // How many entries a table holds before an insert rehashes it.
  template <class Table>
  static std::size_t load_threshold(const Table& table) {
    return static_cast<std::size_t>(float(table.bucket_count()) * table.max_load_factor());
  }

  // Makes arc a the newest boundary arc of pair `key`; returns the previous newest (or NO_ARC).
  ArcIdx chain_boundary_arc(BlockPairKey key, ArcIdx a) {
    auto [it, inserted] = boundary_arcs_.insert({key, a});
    if (inserted) return NO_ARC;
    const ArcIdx previous = it->second;
    it.value() = a;
    return previous;
  }

  void append_arc_to_block(ArcIdx a, std::uint16_t block) {
    Block& b = blocks_[block];
    if (b.arc_last == NO_ARC) {
      b.arc_first = a;
    } else {
      next_arc_in_block_[b.arc_last] = a;
    }
    b.arc_last = a;
  }

  void apply_term_shares(NodeIdx i, NodeIdx j, const TermSplit<Cap>& split, Cap e00) {
    nodes_[i].terminal_cap = cap::add(nodes_[i].terminal_cap, split.ci);
    nodes_[j].terminal_cap = cap::add(nodes_[j].terminal_cap, split.cj);
    const_energy_ = cap::energy_add(const_energy_, cap::to_energy(e00));
  }

  // ---- Solve steps ----

  // Makes room for the mirrored copy: nodes n..n+s-1 and arcs M..2M-1; mirrored nodes carry
  // their node's block. Refused before any change when the mirrored indices leave the types.
  // The mirrored nodes themselves are given their defaults by their blocks in phase 1, the
  // filler nodes between the two halves here.
  void double_graph() {
    const std::uint64_t n = nodes_.size();
    const std::uint64_t s = dual_shift_;
    check_doubling_room<ArcIdx, NodeIdx>(n, s, arcs_.size());
    nodes_.reserve(static_cast<std::size_t>(n + s));
    arcs_.reserve(2 * arcs_.size());
    node_block_.reserve(static_cast<std::size_t>(n + s));
    nodes_.resize(static_cast<std::size_t>(n + s));
    std::fill(nodes_.begin() + n, nodes_.begin() + s, Node::defaults());
    arcs_.resize(2 * arcs_.size());
    node_block_.resize(static_cast<std::size_t>(n + s), 0);
    std::copy(node_block_.begin(), node_block_.begin() + n, node_block_.begin() + s);
    stage_ = 1;
  }

  // Empty queues and time 0 for block b; every node of b with terminal capacity becomes a root,
  // queued in list order (ascending index before any merge); the others are free. Once the graph
  // is doubled, the nodes' mirrors start as default nodes.
  void init_search_trees(std::uint16_t id) {
    Block& b = blocks_[id];
    b.flow.reset();
    Node* const nodes = nodes_.data();
    for (NodeIdx v = b.node_first; v != NO_NODE; v = next_node_in_block_[v]) {
      if (seed_search_tree(nodes[v])) b.set_active(v);
      if (stage_ > 0) nodes[static_cast<NodeIdx>(v + dual_shift_)] = Node::defaults();
    }
  }

  std::uint32_t worker_count(std::uint64_t work) const {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(num_threads_, 1u), work));
  }

  // Every block's trees and max-flow on worker threads; a block with its own non-submodular term
  // then builds its mirrored half and runs again.
  void solve_phase1() {
    std::atomic<std::uint64_t> next_block{0};
    const std::uint64_t num_blocks = blocks_.size();
    run_workers(worker_count(num_blocks), [&](std::uint32_t) {
      for (;;) {
        const std::uint64_t b = next_block.fetch_add(1);
        if (b >= num_blocks) return;
        init_search_trees(static_cast<std::uint16_t>(b));
        block_maxflow(static_cast<std::uint16_t>(b));
        if (!blocks_[b].all_submodular) {
          build_block_second_stage(static_cast<std::uint16_t>(b));
          block_maxflow(static_cast<std::uint16_t>(b));
        }
      }
    });
  }

  void block_maxflow(std::uint16_t b) {
    if (fault_hook_) fault_hook_(b);
    blocks_[b].maxflow();
  }

  // Writes the mirrored nodes of block b from their nodes' trees, writes and links the mirrors
  // of its arcs and links its own non-submodular arcs, queueing their end nodes.
  void build_block_second_stage(std::uint16_t id) {
    Block& b = blocks_[id];
    if (b.flow.time == 0xFFFFFFFFu) throw std::overflow_error(kTimeOverflowMessage);
    ++b.flow.time;
    Node* const nodes = nodes_.data();
    Arc* const arcs = arcs_.data();
    for (NodeIdx v = b.node_first; v != NO_NODE; v = next_node_in_block_[v]) {
      Mirrors::node(nodes, v, dual_shift_, num_primal_arcs_);
    }
    for (ArcIdx t = b.arc_first; t != NO_ARC; t = next_arc_in_block_[t]) {
      Mirrors::arc_pair(nodes, arcs, t, dual_shift_, num_primal_arcs_, b.flow);
    }
    b.stage = 1;
  }

  static bool states_differ(const Node& a, const Node& b) {
    const bool free_a = a.parent_arc == PARENT_NONE, free_b = b.parent_arc == PARENT_NONE;
    if (free_a || free_b) return free_a != free_b;
    return a.in_sink_tree() != b.in_sink_tree();
  }

  // One segment per block pair with boundary arcs, counted and stably ordered by the number of
  // boundary arcs that join nodes in different tree states, most first.
  void build_boundary_segments() {
    segments_.clear();
    segments_.reserve(boundary_arcs_.size());
    for (const auto& [key, arc] : boundary_arcs_) {
      segments_.push_back(BoundarySegment{arc, nonsubmodular_pairs_.count(key) == 0,
                                          static_cast<std::uint16_t>(key & 0xFFFF),
                                          static_cast<std::uint16_t>(key >> 16), 0});
    }
    const Node* const nodes = nodes_.data();
    const Arc* const arcs = arcs_.data();
    for (BoundarySegment& seg : segments_) {
      for (ArcIdx a = seg.first_boundary_arc; a != NO_ARC; a = arcs[a].next_arc) {
        const NodeIdx h = arcs[a].head;
        if (h >= dual_shift_) {
          seg.all_submodular = false;
          ++seg.crossing_count;
        } else if (states_differ(nodes[h], nodes[arcs[a ^ 1].head])) {
          ++seg.crossing_count;
        }
      }
    }
    sort_boundary_segments();
  }

  // Most crossings first; equal counts keep their order.
  void sort_boundary_segments() {
    std::stable_sort(segments_.begin(), segments_.end(),
                     [](const BoundarySegment& x, const BoundarySegment& y) {
                       return x.crossing_count > y.crossing_count;
                     });
  }

  // ---- Phase 2 ----
  //
  // The work list is the sorted segment vector: a segment's position is its index, and the set
  // `available` holds the positions of the segments still waiting. A segment met while one of
  // its representatives is busy is parked on that representative until its merge ends, so that
  // later searches skip it in constant time. Each representative also keeps the list of its
  // segments' incidences (segment s has incidence 2s at block_lo and 2s + 1 at block_hi): the
  // segments between two representatives are found through the shorter of their two lists, and
  // a merge joins two lists in constant time. Representatives are kept as a forest with path
  // compression. All of it is touched under the merge lock only; taking a job allocates nothing.

  struct MergeJob {
    bool all_submodular = true;
    std::uint16_t absorbed_block = 0;
    std::uint16_t target_block = 0;
    // Indices into segments_, in list order; null for the empty job.
    std::vector<std::uint32_t>* segments = nullptr;
  };

  struct WorkList {
    PositionSet available;  // waiting segments that are not parked
    std::vector<std::uint32_t> park_next;  // parked segments, by segment
    std::vector<std::uint32_t> park_head;  // by representative
    std::vector<std::uint32_t> inc_next, inc_prev;  // incidence lists, by incidence
    std::vector<std::uint32_t> inc_head, inc_tail, inc_count;  // by representative
  };

  std::uint16_t find_representative(std::uint16_t b) {
    std::uint16_t root = b;
    while (block_representative_[root] != root) root = block_representative_[root];
    while (block_representative_[b] != root) {
      const std::uint16_t up = block_representative_[b];
      block_representative_[b] = root;
      b = up;
    }
    return root;
  }

  void build_work_list(WorkList& w) const {
    const std::uint32_t num_segments = static_cast<std::uint32_t>(segments_.size());
    const std::size_t num_blocks = blocks_.size();
    w.available.assign_all(num_segments);
    w.park_next.assign(num_segments, NO_SEGMENT);
    w.park_head.assign(num_blocks, NO_SEGMENT);
    w.inc_next.assign(2 * std::size_t(num_segments), NO_SEGMENT);
    w.inc_prev.assign(2 * std::size_t(num_segments), NO_SEGMENT);
    w.inc_head.assign(num_blocks, NO_SEGMENT);
    w.inc_tail.assign(num_blocks, NO_SEGMENT);
    w.inc_count.assign(num_blocks, 0);
    for (std::uint32_t s = 0; s < num_segments; ++s) {
      for (std::uint32_t side = 0; side < 2; ++side) {
        const std::uint32_t inc = 2 * s + side;
        const std::uint16_t block = side ? segments_[s].block_hi : segments_[s].block_lo;
        w.inc_prev[inc] = w.inc_tail[block];
        if (w.inc_tail[block] == NO_SEGMENT) {
          w.inc_head[block] = inc;
        } else {
          w.inc_next[w.inc_tail[block]] = inc;
        }
        w.inc_tail[block] = inc;
        ++w.inc_count[block];
      }
    }
  }

  void unlink_incidence(WorkList& w, std::uint32_t inc, std::uint16_t rep) {
    const std::uint32_t p = w.inc_prev[inc], n = w.inc_next[inc];
    if (p == NO_SEGMENT) w.inc_head[rep] = n; else w.inc_next[p] = n;
    if (n == NO_SEGMENT) w.inc_tail[rep] = p; else w.inc_prev[n] = p;
    --w.inc_count[rep];
  }

  // Parks waiting segment s on busy representative r.
  static void park(WorkList& w, std::uint32_t s, std::uint16_t r) {
    w.available.erase(s);
    w.park_next[s] = w.park_head[r];
    w.park_head[r] = s;
  }

  static void unpark(WorkList& w, std::uint16_t r) {
    for (std::uint32_t s = w.park_head[r]; s != NO_SEGMENT; s = w.park_next[s]) w.available.insert(s);
    w.park_head[r] = NO_SEGMENT;
  }

  // Under the merge lock: the first segment whose two representatives are idle, together with
  // every later segment between the same two representatives, leaves the work list. Block p of
  // the first segment's block_lo is the target, q of its block_hi the absorbed block.
  MergeJob pop_merge_job(WorkList& w, std::vector<std::uint32_t>& taken) {
    MergeJob job;
    taken.clear();
    std::uint16_t p = 0, q = 0;
    for (;;) {
      const std::uint32_t first = w.available.first();
      if (first == PositionSet::NONE) return job;
      p = find_representative(segments_[first].block_lo);
      q = find_representative(segments_[first].block_hi);
      if (blocks_[p].busy) {
        park(w, first, p);
      } else if (blocks_[q].busy) {
        park(w, first, q);
      } else {
        break;
      }
    }
    const std::uint16_t scan = w.inc_count[p] <= w.inc_count[q] ? p : q;
    const std::uint16_t other = scan == p ? q : p;
    for (std::uint32_t inc = w.inc_head[scan]; inc != NO_SEGMENT; inc = w.inc_next[inc]) {
      const BoundarySegment& seg = segments_[inc / 2];
      const std::uint16_t far = (inc & 1) ? seg.block_lo : seg.block_hi;
      if (find_representative(far) == other) taken.push_back(inc / 2);
    }
    std::sort(taken.begin(), taken.end());
    for (std::uint32_t s : taken) {
      w.available.erase(s);
      const std::uint16_t rep_lo = find_representative(segments_[s].block_lo);
      unlink_incidence(w, 2 * s, rep_lo);
      unlink_incidence(w, 2 * s + 1, rep_lo == p ? q : p);
      job.all_submodular = job.all_submodular && segments_[s].all_submodular;
    }
    job.target_block = p;
    job.absorbed_block = q;
    job.segments = &taken;
    return job;
  }

  // Under the merge lock, after a merge: e is absorbed into d, and the segments parked on
  // either wait again.
  void finish_merge(WorkList& w, std::uint16_t d, std::uint16_t e) {
    block_representative_[e] = d;
    if (w.inc_head[e] != NO_SEGMENT) {
      if (w.inc_tail[d] == NO_SEGMENT) {
        w.inc_head[d] = w.inc_head[e];
      } else {
        w.inc_next[w.inc_tail[d]] = w.inc_head[e];
        w.inc_prev[w.inc_head[e]] = w.inc_tail[d];
      }
      w.inc_tail[d] = w.inc_tail[e];
      w.inc_count[d] += w.inc_count[e];
      w.inc_head[e] = w.inc_tail[e] = NO_SEGMENT;
      w.inc_count[e] = 0;
    }
    unpark(w, d);
    unpark(w, e);
    blocks_[d].busy = false;
  }

  void solve_phase2() {
    if (segments_.empty()) return;
    WorkList w;
    build_work_list(w);
    std::mutex merge_mutex;
    const std::uint64_t max_jobs = std::min<std::uint64_t>(segments_.size(), blocks_.size() / 2);
    const std::uint32_t workers = worker_count(std::max<std::uint64_t>(max_jobs, 1));
    std::vector<std::vector<std::uint32_t>> taken(workers);
    for (auto& t : taken) t.reserve(segments_.size());
    run_workers(workers, [&](std::uint32_t t) { merge_worker(w, merge_mutex, taken[t]); });
  }

  // Takes jobs until none is left. The bookkeeping of a merge and the taking of the next job
  // share one critical section.
  void merge_worker(WorkList& w, std::mutex& merge_mutex, std::vector<std::uint32_t>& taken) {
    MergeJob job;
    for (;;) {
      {
        lock_spinning(merge_mutex);
        std::lock_guard<std::mutex> lock(merge_mutex, std::adopt_lock);
        if (job.segments != nullptr) finish_merge(w, job.target_block, job.absorbed_block);
        job = pop_merge_job(w, taken);
        if (job.segments == nullptr) return;
        blocks_[job.target_block].busy = true;
        blocks_[job.absorbed_block].busy = true;
      }
      merge(job);
    }
  }

  // Merges block e into block d: aligns their stages, joins their lists, links the job's
  // boundary arcs (with their mirrors once d has its mirrored half) and runs d's max-flow.
  void merge(const MergeJob& job) {
    const std::uint16_t did = job.target_block, eid = job.absorbed_block;
    Block& d = blocks_[did];
    Block& e = blocks_[eid];
    if (!job.all_submodular && d.stage == 0 && e.stage == 0) {
      build_block_second_stage(did);
      build_block_second_stage(eid);
    } else if (d.stage == 1 && e.stage == 0) {
      build_block_second_stage(eid);
    } else if (d.stage == 0 && e.stage == 1) {
      build_block_second_stage(did);
    }
    d.flow.time = std::max(d.flow.time, e.flow.time);
    d.all_submodular = d.all_submodular && e.all_submodular && job.all_submodular;
    if (e.node_first != NO_NODE) {
      if (d.node_first == NO_NODE) {
        d.node_first = e.node_first;
      } else {
        next_node_in_block_[d.node_last] = e.node_first;
      }
      d.node_last = e.node_last;
    }
    if (e.arc_first != NO_ARC) {
      if (d.arc_first == NO_ARC) {
        d.arc_first = e.arc_first;
      } else {
        next_arc_in_block_[d.arc_last] = e.arc_first;
      }
      d.arc_last = e.arc_last;
    }

    Node* const nodes = nodes_.data();
    Arc* const arcs = arcs_.data();
    const NodeIdx s = dual_shift_;
    const ArcIdx m = num_primal_arcs_;
    const auto mirror_of = [s](NodeIdx x) {
      return x < s ? static_cast<NodeIdx>(x + s) : static_cast<NodeIdx>(x - s);
    };
    for (std::uint32_t index : *job.segments) {
      for (ArcIdx t = segments_[index].first_boundary_arc; t != NO_ARC;) {
        const NodeIdx u = arcs[t + 1].head;
        const NodeIdx v = arcs[t].head;
        const ArcIdx next = arcs[t].next_arc;
        const bool differ = states_differ(nodes[u], nodes[v]);
        if (differ) {
          d.set_active(u);
          d.set_active(v);
        }
        Mirrors::prepend(nodes, arcs, t, u);
        Mirrors::prepend(nodes, arcs, t + 1, v);
        if (d.stage == 0) {
          if (d.arc_last == NO_ARC) {
            d.arc_first = t;
          } else {
            next_arc_in_block_[d.arc_last] = t;
          }
          d.arc_last = t;
        } else {
          const NodeIdx um = mirror_of(u), vm = mirror_of(v);
          // Each half is tested on its own: they end a max-flow as mirror images only in exact
          // arithmetic, and rounding can leave u', v' in states that u, v do not predict.
          if (states_differ(nodes[um], nodes[vm])) {
            d.set_active(um);
            d.set_active(vm);
          }
          arcs[t + m].head = um;
          arcs[t + m].residual_cap = arcs[t].residual_cap;
          Mirrors::prepend(nodes, arcs, t + m, vm);
          arcs[t + m + 1].head = vm;
          arcs[t + m + 1].residual_cap = arcs[t + 1].residual_cap;
          Mirrors::prepend(nodes, arcs, t + m + 1, um);
        }
        t = next;
      }
    }
    block_maxflow(did);
    if (merge_hook_) merge_hook_(*this, did);
  }

  // Once the graph is doubled, every remaining representative (a root of the forest) still in
  // stage 0 (all-submodular, its max-flow done) gets its mirrored half; the blocks are disjoint,
  // so workers build them.
  void complete_second_stages() {
    if (stage_ == 0) return;
    std::vector<std::uint16_t> pending;
    for (std::size_t r = 0; r < blocks_.size(); ++r) {
      if (block_representative_[r] == r && blocks_[r].stage == 0) {
        pending.push_back(static_cast<std::uint16_t>(r));
      }
    }
    std::atomic<std::size_t> next{0};
    run_workers(worker_count(pending.size()), [&](std::uint32_t) {
      for (std::size_t k; (k = next.fetch_add(1)) < pending.size();) {
        build_block_second_stage(pending[k]);
      }
    });
  }

  // Labels in chunks of nodes on worker threads.
  void write_labels() {
    constexpr std::uint64_t kChunk = std::uint64_t(1) << 18;
    const std::uint64_t n = num_nodes();
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    std::atomic<std::uint64_t> next{0};
    run_workers(worker_count(chunks), [&](std::uint32_t) {
      for (std::uint64_t c; (c = next.fetch_add(1)) < chunks;) {
        const std::uint64_t first = c * kChunk, count = std::min(kChunk, n - first);
        tavik::write_labels<Cap, ArcIdx, NodeIdx>(nodes_.data() + first, count, dual_shift_,
                                                  !all_submodular_);
      }
    });
  }

  // ---- Fields ----

  // Primal nodes 0..n-1 in add_node order; after doubling, the mirror of i at i + dual_shift.
  RecordVector<Node> nodes_;
  // Arc pairs of the terms (2 per term); after doubling, the mirror of a at a + num_primal_arcs.
  RecordVector<Arc> arcs_;
  // Block of every node; a mirrored node carries its node's block.
  std::vector<std::uint16_t> node_block_;
  // Newest even arc of the boundary chain of every block pair with cross-block terms.
  tsl::robin_map<BlockPairKey, ArcIdx, BlockPairHash> boundary_arcs_;
  // Block pairs that received a non-submodular cross-block term.
  tsl::robin_set<BlockPairKey, BlockPairHash> nonsubmodular_pairs_;
  // The phase-2 work list, ordered by crossing count (built by solve()).
  std::vector<BoundarySegment> segments_;
  // Forest of merged blocks: the parent of every block id, a root being a representative.
  std::vector<std::uint16_t> block_representative_;
  // The state of every block, by id.
  std::vector<Block> blocks_;
  // Links of the block node lists, by primal node; NO_NODE after the last.
  std::vector<NodeIdx> next_node_in_block_;
  // Links of the block arc lists, by primal arc; NO_ARC after the last.
  RecordVector<ArcIdx> next_arc_in_block_;
  // False from the first non-submodular term on.
  bool all_submodular_ = true;
  // Worker threads of the parallel operations.
  std::uint32_t num_threads_;
  // Sum of every unary e0 and pairwise e00.
  Energy const_energy_ = 0;
  // Offset of the mirror of a node; never below the node count.
  NodeIdx dual_shift_;
  // Arcs made by pairwise terms; offset of the mirror of an arc.
  ArcIdx num_primal_arcs_ = 0;
  // 0 until solve() doubles the graph, then 1.
  std::int32_t stage_ = 0;
  bool solved_ = false;
  // A parallel operation failed part-way; only destruction and the thread count remain.
  bool unusable_ = false;
  double step_seconds_[5] = {0, 0, 0, 0, 0};
  // Test-only: called before every block max-flow with the block id (may throw).
  void (*fault_hook_)(std::uint16_t block) = nullptr;
  // Test-only: called on the merging worker after every merge's max-flow with the merged block.
  void (*merge_hook_)(const ParallelQpbo& solver, std::uint16_t block) = nullptr;
  // Test-only: called by add_pairwise_terms_parallel with 0 once the batch is checked, before
  // the workers start, and with 1 once they have ended (it may rewrite the caller's arrays).
  void (*batch_hook_)(int step) = nullptr;
};

}  // namespace tavik
