// Shared helpers of the native tests: the 20 type combinations, a reference energy that is
// evaluated directly from the caller's terms, random energies, brute-force oracles and the
// test-only access to the serial solver's private state.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "parallel_qpbo.hpp"
#include "qpbo.hpp"

namespace tavik {

template <class C, class A, class N>
struct TestAccess<Qpbo<C, A, N>> {
  using S = Qpbo<C, A, N>;
  static auto& nodes(S& s) { return s.nodes_; }
  static auto& arcs(S& s) { return s.arcs_; }
  static auto& time(S& s) { return s.flow_.time; }
  static auto& flow(S& s) { return s.flow_; }
  static auto& dual_shift(S& s) { return s.dual_shift_; }
  static auto& stage(S& s) { return s.stage_; }
  static auto& const_energy(S& s) { return s.const_energy_; }
  static bool all_submodular(const S& s) { return s.all_submodular_; }
  static void init_trees(S& s) { s.init_trees(); }
  static void maxflow(S& s) { s.maxflow(); }
  static void build_second_stage(S& s) { s.build_second_stage(); }
};

template <class C, class A, class N>
struct TestAccess<ParallelQpbo<C, A, N>> {
  using S = ParallelQpbo<C, A, N>;
  using Job = typename S::MergeJob;
  using WorkList = typename S::WorkList;
  static auto& nodes(S& s) { return s.nodes_; }
  static auto& arcs(S& s) { return s.arcs_; }
  static auto& blocks(S& s) { return s.blocks_; }
  static auto& node_block(S& s) { return s.node_block_; }
  static auto& next_node_in_block(S& s) { return s.next_node_in_block_; }
  static auto& next_arc_in_block(S& s) { return s.next_arc_in_block_; }
  static auto& boundary_arcs(S& s) { return s.boundary_arcs_; }
  static auto& nonsubmodular_pairs(S& s) { return s.nonsubmodular_pairs_; }
  static auto& segments(S& s) { return s.segments_; }
  static auto& block_representative(S& s) { return s.block_representative_; }
  static auto& dual_shift(S& s) { return s.dual_shift_; }
  static auto& const_energy(S& s) { return s.const_energy_; }
  static auto& stage(S& s) { return s.stage_; }
  static bool all_submodular(const S& s) { return s.all_submodular_; }
  static auto& fault_hook(S& s) { return s.fault_hook_; }
  static auto& merge_hook(S& s) { return s.merge_hook_; }
  static auto& batch_hook(S& s) { return s.batch_hook_; }

  // The invariants of a terminated max-flow over block b's nodes and, once it has its mirrored
  // half, their mirrored nodes; empty when they hold.
  static std::string check_block(const S& s, std::uint16_t b) {
    std::vector<std::size_t> subset;
    const auto& block = s.blocks_[b];
    for (auto v = block.node_first; v != S::T::NO_NODE; v = s.next_node_in_block_[v]) {
      subset.push_back(v);
      if (block.stage > 0) subset.push_back(std::size_t(v) + s.dual_shift_);
    }
    return tavik::check_graph(s.nodes_, s.arcs_, true, &subset);
  }

  // Makes every merge check its block's max-flow invariants: a violation fails the solve with a
  // std::logic_error that names it.
  static void check_every_merge(S& s) {
    s.merge_hook_ = [](const S& solver, std::uint16_t b) {
      const std::string fault = check_block(solver, b);
      if (!fault.empty()) throw std::logic_error("after merging into block " + std::to_string(b) + ": " + fault);
    };
  }
  static auto& block_time(S& s, std::size_t b) { return s.blocks_[b].flow.time; }
  static void build_boundary_segments(S& s) { s.build_boundary_segments(); }
  static void sort_boundary_segments(S& s) { s.sort_boundary_segments(); }

  // Replays the job sequence of one merge worker over segments (block_lo, block_hi), without
  // merging anything; returns (target, absorbed) per job.
  static std::vector<std::pair<int, int>> job_sequence(
      S& s, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs) {
    s.segments_.clear();
    for (auto [lo, hi] : pairs) s.segments_.push_back({S::T::NO_ARC, true, lo, hi, 0});
    WorkList w;
    s.build_work_list(w);
    std::vector<std::uint32_t> taken;
    taken.reserve(pairs.size());
    std::vector<std::pair<int, int>> jobs;
    for (;;) {
      Job job = s.pop_merge_job(w, taken);
      if (job.segments == nullptr) break;
      jobs.push_back({job.target_block, job.absorbed_block});
      s.finish_merge(w, job.target_block, job.absorbed_block);
    }
    return jobs;
  }

  // Two workers: the first takes a job, the second asks while the first still merges.
  static std::vector<std::pair<int, int>> two_worker_sequence(
      S& s, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs) {
    s.segments_.clear();
    for (auto [lo, hi] : pairs) s.segments_.push_back({S::T::NO_ARC, true, lo, hi, 0});
    WorkList w;
    s.build_work_list(w);
    std::vector<std::uint32_t> a, b;
    a.reserve(pairs.size());
    b.reserve(pairs.size());
    std::vector<std::pair<int, int>> jobs;
    Job first = s.pop_merge_job(w, a);
    s.blocks_[first.target_block].busy = s.blocks_[first.absorbed_block].busy = true;
    jobs.push_back({first.target_block, first.absorbed_block});
    Job second = s.pop_merge_job(w, b);
    jobs.push_back({second.segments ? second.target_block : -1, second.segments ? second.absorbed_block : -1});
    s.finish_merge(w, first.target_block, first.absorbed_block);
    Job third = s.pop_merge_job(w, a);
    jobs.push_back({third.segments ? third.target_block : -1, third.segments ? third.absorbed_block : -1});
    return jobs;
  }
};

}  // namespace tavik

namespace tavik_test {

using std::int16_t;
using std::int32_t;
using std::int64_t;
using std::uint32_t;
using std::uint64_t;

template <class CapT, class ArcIdxT, class NodeIdxT>
struct Combo {
  using Cap = CapT;
  using ArcIdx = ArcIdxT;
  using NodeIdx = NodeIdxT;
  using Serial = tavik::Qpbo<Cap, ArcIdx, NodeIdx>;
  using Access = tavik::TestAccess<Serial>;
  using Parallel = tavik::ParallelQpbo<Cap, ArcIdx, NodeIdx>;
  using PAccess = tavik::TestAccess<Parallel>;
};

template <class Cap>
using CombosOf = ::testing::Types<Combo<Cap, uint32_t, uint32_t>, Combo<Cap, uint32_t, uint64_t>,
                                  Combo<Cap, uint64_t, uint32_t>, Combo<Cap, uint64_t, uint64_t>>;

struct ComboNames {
  template <class T>
  static std::string GetName(int i) {
    const char* cap = std::is_same_v<typename T::Cap, int16_t>   ? "Int16"
                      : std::is_same_v<typename T::Cap, int32_t> ? "Int32"
                      : std::is_same_v<typename T::Cap, int64_t> ? "Int64"
                      : std::is_same_v<typename T::Cap, float>   ? "Float32"
                                                                 : "Float64";
    static const char* const kIdx[] = {"A32N32", "A32N64", "A64N32", "A64N64"};
    return std::string(cap) + kIdx[i % 4];
  }
};

template <class V>
struct BasicUnaryTerm {
  uint64_t i;
  V e0, e1;
};
template <class V>
struct BasicPairTerm {
  uint64_t i, j;
  V e00, e01, e10, e11;
};

// An energy kept as the caller gave it, evaluated directly from its terms: with small integer
// values (Energy) every Cap holds it exactly and no sum wraps; with real values (RealEnergy) the
// solvers round, and comparisons take a tolerance.
template <class V>
struct BasicEnergy {
  using Value = V;
  uint64_t n = 0;
  std::vector<BasicUnaryTerm<V>> unary;
  std::vector<BasicPairTerm<V>> pairs;

  // E(x) for a full labelling (values 0 or 1).
  V eval(const std::vector<int>& x) const {
    V e = 0;
    for (const auto& u : unary) e += x[u.i] ? u.e1 : u.e0;
    for (const auto& p : pairs) {
      const int a = x[p.i], b = x[p.j];
      e += a ? (b ? p.e11 : p.e10) : (b ? p.e01 : p.e00);
    }
    return e;
  }

  // E of labels read from a solver: -1 counts as 0.
  V eval_labels(const std::vector<int>& labels) const {
    std::vector<int> x(labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) x[k] = labels[k] == 1;
    return eval(x);
  }

  bool nonsubmodular() const {
    for (const auto& p : pairs) {
      if (p.e00 + p.e11 > p.e01 + p.e10) return true;
    }
    return false;
  }

  V brute_force_min() const {
    V best = std::numeric_limits<V>::max();
    std::vector<int> x(n);
    for (uint64_t m = 0; m < (uint64_t(1) << n); ++m) {
      for (uint64_t k = 0; k < n; ++k) x[k] = (m >> k) & 1;
      best = std::min(best, eval(x));
    }
    return best;
  }

  // Labels (0, 1, -1) are persistent when overwriting any full labelling y with them on the
  // labelled nodes never raises the energy by more than `tolerance`.
  bool persistent(const std::vector<int>& labels, V tolerance = 0) const {
    std::vector<int> y(n), z(n);
    for (uint64_t m = 0; m < (uint64_t(1) << n); ++m) {
      for (uint64_t k = 0; k < n; ++k) {
        y[k] = (m >> k) & 1;
        z[k] = labels[k] == -1 ? y[k] : labels[k];
      }
      if (eval(z) > eval(y) + tolerance) return false;
    }
    return true;
  }

  // Sum of the magnitudes of every term value: the scale of the rounding errors of a solve.
  V magnitude() const {
    V sum = 0;
    for (const auto& u : unary) sum += std::abs(u.e0) + std::abs(u.e1);
    for (const auto& p : pairs) {
      sum += std::abs(p.e00) + std::abs(p.e01) + std::abs(p.e10) + std::abs(p.e11);
    }
    return sum;
  }
};

using UnaryTerm = BasicUnaryTerm<int64_t>;
using PairTerm = BasicPairTerm<int64_t>;
using Energy = BasicEnergy<int64_t>;
using RealEnergy = BasicEnergy<double>;

// A random energy over n nodes. Each pairwise term is non-submodular with probability
// `nonsubmodular`; values lie in [-max_abs, max_abs].
inline Energy random_energy(std::mt19937_64& rng, uint64_t n, std::size_t num_unary,
                            std::size_t num_pairs, double nonsubmodular, int max_abs = 9) {
  Energy e;
  e.n = n;
  std::uniform_int_distribution<uint64_t> node(0, n - 1);
  std::uniform_int_distribution<int64_t> val(-max_abs, max_abs);
  std::bernoulli_distribution flip(nonsubmodular);
  for (std::size_t k = 0; k < num_unary; ++k) e.unary.push_back({node(rng), val(rng), val(rng)});
  for (std::size_t k = 0; k < num_pairs && n > 1; ++k) {
    uint64_t i = node(rng), j = node(rng);
    while (j == i) j = node(rng);
    PairTerm p{i, j, 0, val(rng), val(rng), val(rng)};
    // e00 decides the kind: above e01 + e10 - e11 makes the term non-submodular.
    const int64_t slack = std::uniform_int_distribution<int64_t>(0, max_abs)(rng);
    p.e00 = flip(rng) ? p.e01 + p.e10 - p.e11 + 1 + slack : p.e01 + p.e10 - p.e11 - slack;
    e.pairs.push_back(p);
  }
  return e;
}

// A random real-valued energy over n nodes: every value uniform in [-max_abs, max_abs], rounded
// to Cap, so that many pairwise terms are non-submodular and sums round.
template <class Cap>
RealEnergy random_real_energy(std::mt19937_64& rng, uint64_t n, std::size_t num_unary,
                              std::size_t num_pairs, double max_abs = 50) {
  RealEnergy e;
  e.n = n;
  std::uniform_int_distribution<uint64_t> node(0, n - 1);
  std::uniform_real_distribution<double> real(-max_abs, max_abs);
  const auto val = [&] { return static_cast<double>(static_cast<Cap>(real(rng))); };
  for (std::size_t k = 0; k < num_unary; ++k) e.unary.push_back({node(rng), val(), val()});
  for (std::size_t k = 0; k < num_pairs && n > 1; ++k) {
    uint64_t i = node(rng), j = node(rng);
    while (j == i) j = node(rng);
    const double e00 = val(), e01 = val(), e10 = val(), e11 = val();
    e.pairs.push_back({i, j, e00, e01, e10, e11});
  }
  return e;
}

// The tolerance of energy comparisons for a solve in Cap of energy e.
template <class Cap>
double rounding_tolerance(const RealEnergy& e) {
  return 64 * double(std::numeric_limits<Cap>::epsilon()) * e.magnitude();
}

// A serial solver of combination T holding energy e (terms converted to Cap).
template <class T, class E>
std::unique_ptr<typename T::Serial> make_serial(const E& e, bool reserve = true) {
  using Cap = typename T::Cap;
  auto s = std::make_unique<typename T::Serial>(reserve ? e.n : 0, reserve ? e.pairs.size() : 0,
                                                true);
  s->add_node(e.n);
  for (const auto& u : e.unary) s->add_unary_term(u.i, Cap(u.e0), Cap(u.e1));
  for (const auto& p : e.pairs) {
    s->add_pairwise_term(p.i, p.j, Cap(p.e00), Cap(p.e01), Cap(p.e10), Cap(p.e11));
  }
  return s;
}

// A batch of pairwise terms as the six arrays of add_pairwise_terms_parallel, in combination
// T's types.
template <class T>
struct BatchArrays {
  using Cap = typename T::Cap;
  using NodeIdx = typename T::NodeIdx;
  std::vector<NodeIdx> i, j;
  std::vector<Cap> e00, e01, e10, e11;

  template <class V>
  explicit BatchArrays(const std::vector<BasicPairTerm<V>>& pairs)
      : i(pairs.size()), j(i.size()), e00(i.size()), e01(i.size()), e10(i.size()), e11(i.size()) {
    for (std::size_t k = 0; k < pairs.size(); ++k) set(k, pairs[k]);
  }
  template <class V>
  void set(std::size_t k, const BasicPairTerm<V>& p) {
    i[k] = NodeIdx(p.i);
    j[k] = NodeIdx(p.j);
    e00[k] = Cap(p.e00);
    e01[k] = Cap(p.e01);
    e10[k] = Cap(p.e10);
    e11[k] = Cap(p.e11);
  }
  void insert_into(typename T::Parallel& s) const {
    s.add_pairwise_terms_parallel(i.size(), i.data(), j.data(), e00.data(), e01.data(),
                                  e10.data(), e11.data());
  }
};

// The pairs as one parallel batch.
template <class T, class V>
void add_pairs_parallel(typename T::Parallel& s, const std::vector<BasicPairTerm<V>>& pairs) {
  BatchArrays<T>(pairs).insert_into(s);
}

// The pairs as the term(k) function of the solvers' add_pairwise_terms.
template <class T, class V>
auto term_reader(const std::vector<BasicPairTerm<V>>& pairs) {
  using Cap = typename T::Cap;
  using NodeIdx = typename T::NodeIdx;
  return [&pairs](uint64_t k) {
    const auto& p = pairs[k];
    return tavik::PairwiseTerm<Cap, NodeIdx>{NodeIdx(p.i),  NodeIdx(p.j),  Cap(p.e00),
                                             Cap(p.e01),    Cap(p.e10),    Cap(p.e11)};
  };
}

// A parallel solver of combination T holding energy e, node v in block block_of[v]. Pairwise
// terms go in one by one, or as one parallel batch.
template <class T, class E>
std::unique_ptr<typename T::Parallel> make_parallel(const E& e,
                                                    const std::vector<uint16_t>& block_of,
                                                    uint32_t threads, bool batch,
                                                    bool reserve = true) {
  using Cap = typename T::Cap;
  auto s = std::make_unique<typename T::Parallel>(reserve ? e.n : 0, reserve ? e.pairs.size() : 0,
                                                  true, 0);
  s->set_num_threads(threads);
  for (uint64_t v = 0; v < e.n; ++v) s->add_node(1, block_of[v]);
  for (const auto& u : e.unary) s->add_unary_term(u.i, Cap(u.e0), Cap(u.e1));
  if (!batch) {
    for (const auto& p : e.pairs) {
      s->add_pairwise_term(p.i, p.j, Cap(p.e00), Cap(p.e01), Cap(p.e10), Cap(p.e11));
    }
    return s;
  }
  add_pairs_parallel<T>(*s, e.pairs);
  return s;
}

template <class S>
std::vector<int> labels_of(const S& s) {
  std::vector<int> l(s.num_nodes());
  for (std::size_t k = 0; k < l.size(); ++k) l[k] = s.get_label(k);
  return l;
}

// A copy of a packed record field: gtest binds references, which a packed field cannot take.
template <class V>
V value(V v) {
  return v;
}

// Twice-energy as a plain integer (exact for the small test values in every Cap).
template <class E>
int64_t as_int(E e) {
  return static_cast<int64_t>(e);
}

// Appends n nodes to a serial solver, or to block 0 of a parallel one.
template <class Cap, class ArcIdx, class NodeIdx>
void add_nodes(tavik::Qpbo<Cap, ArcIdx, NodeIdx>& s, uint64_t n) {
  s.add_node(n);
}
template <class Cap, class ArcIdx, class NodeIdx>
void add_nodes(tavik::ParallelQpbo<Cap, ArcIdx, NodeIdx>& s, uint64_t n) {
  s.add_node(n, 0);
}

// An empty solver that reserves nothing.
template <class S>
S empty_solver() {
  if constexpr (std::is_constructible_v<S, uint64_t, uint64_t, bool, uint64_t>) {
    return S(0, 0, true, 0);
  } else {
    return S(0, 0, true);
  }
}

// The node and arc records of a solver, byte for byte.
template <class S>
std::string records_of(S& s) {
  using Access = tavik::TestAccess<S>;
  const auto& nodes = Access::nodes(s);
  const auto& arcs = Access::arcs(s);
  return std::string(reinterpret_cast<const char*>(nodes.data()), nodes.size() * sizeof nodes[0]) +
         std::string(reinterpret_cast<const char*>(arcs.data()), arcs.size() * sizeof arcs[0]);
}

// The mirrored head j + dual_shift of a non-submodular term must fit NodeIdx below NO_NODE. With
// two nodes and dual_shift = max - 1 it does not: such a term, alone or in a batch (`add_batch`),
// and nodes that would move such a head beyond the type are refused with the node overflow
// error before anything changes. One unit lower the term fits, and the twice energy of every
// labelling is twice its energy.
template <class S, class AddBatch>
void check_mirror_room_refusals(AddBatch&& add_batch) {
  using Access = tavik::TestAccess<S>;
  using NodeIdx = std::remove_reference_t<decltype(Access::dual_shift(std::declval<S&>()))>;
  constexpr NodeIdx kMax = std::numeric_limits<NodeIdx>::max();
  const auto refused = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), tavik::kNodeOverflowMessage);
    }
  };
  const BasicPairTerm<int64_t> nonsub{0, 1, 1, 2, 3, 5}, sub{1, 0, 0, 2, 2, 0};

  S s = empty_solver<S>();
  add_nodes(s, 2);
  Access::dual_shift(s) = kMax - 1;
  s.add_pairwise_term(1, 0, 0, 2, 2, 0);  // submodular: no mirror
  const std::string records = records_of(s);
  refused([&] { s.add_pairwise_term(0, 1, 1, 2, 3, 5); });
  refused([&] { add_batch(s, std::vector<BasicPairTerm<int64_t>>{sub, nonsub}); });
  EXPECT_EQ(records_of(s), records);
  EXPECT_TRUE(Access::all_submodular(s));
  EXPECT_EQ(Access::dual_shift(s), kMax - 1);

  S t = empty_solver<S>();
  add_nodes(t, 2);
  Access::dual_shift(t) = kMax - 2;
  t.add_unary_term(0, 0, 4);
  t.add_pairwise_term(0, 1, 1, 2, 3, 5);
  EXPECT_EQ(value(Access::arcs(t)[0].head), kMax - 1);
  refused([&] { add_nodes(t, 1); });
  EXPECT_EQ(t.num_nodes(), 2u);
  Energy e;
  e.n = 2;
  e.unary.push_back({0, 0, 4});
  e.pairs.push_back(nonsub);
  for (int x = 0; x < 4; ++x) {
    Access::nodes(t)[0].set_label(x & 1);
    Access::nodes(t)[1].set_label(x >> 1);
    EXPECT_EQ(as_int(t.compute_twice_energy()), 2 * e.eval({x & 1, x >> 1})) << x;
  }
}

}  // namespace tavik_test

namespace tavik_test {

// Calls f(Combo<...>{}) for each of the 20 combinations, Int16 first.
template <class F>
void for_each_combo(F&& f) {
  const auto for_cap = [&](auto cap) {
    using Cap = decltype(cap);
    f(Combo<Cap, uint32_t, uint32_t>{});
    f(Combo<Cap, uint32_t, uint64_t>{});
    f(Combo<Cap, uint64_t, uint32_t>{});
    f(Combo<Cap, uint64_t, uint64_t>{});
  };
  for_cap(int16_t{});
  for_cap(int32_t{});
  for_cap(int64_t{});
  for_cap(float{});
  for_cap(double{});
}

}  // namespace tavik_test
