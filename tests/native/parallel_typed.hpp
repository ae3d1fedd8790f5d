// Behaviour of the parallel solver that must hold in every type combination. Instantiated once
// per Cap in its own translation unit.
#pragma once

#include <cstring>

#include "support.hpp"

namespace tavik_test {

// Two arrays of records hold the same bytes.
template <class V>
bool same_bytes(const V& a, const V& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

template <class T>
class ParallelTyped : public ::testing::Test {};
TYPED_TEST_SUITE_P(ParallelTyped);

// With one block the parallel solver is the serial one: the same labels and twice-energy, and
// the same node and arc records byte for byte.
TYPED_TEST_P(ParallelTyped, OneBlockEqualsSerial) {
  using T = TypeParam;
  using Access = typename T::Access;
  using PAccess = typename T::PAccess;
  std::mt19937_64 rng(99);
  for (int round = 0; round < 60; ++round) {
    const uint64_t n = 1 + round % 25;
    const Energy e = random_energy(rng, n, n, 2 * n, round % 2 ? 0.3 : 0.0);
    SCOPED_TRACE("round " + std::to_string(round));
    auto serial = make_serial<T>(e);
    auto parallel = make_parallel<T>(e, std::vector<uint16_t>(n, 0), 1 + round % 4, round % 3 == 0);
    serial->solve();
    parallel->solve();
    EXPECT_EQ(labels_of(*parallel), labels_of(*serial));
    EXPECT_EQ(parallel->compute_twice_energy(), serial->compute_twice_energy());
    const auto& sn = Access::nodes(*serial);
    const auto& pn = PAccess::nodes(*parallel);
    const auto& sa = Access::arcs(*serial);
    const auto& pa = PAccess::arcs(*parallel);
    ASSERT_EQ(sn.size(), pn.size());
    ASSERT_EQ(sa.size(), pa.size());
    EXPECT_TRUE(same_bytes(sn, pn));
    EXPECT_TRUE(same_bytes(sa, pa));
  }
}

// Blocks that no term joins are solved as separate serial solvers would solve them.
TYPED_TEST_P(ParallelTyped, UnjoinedBlocksEqualSeparateSerials) {
  using T = TypeParam;
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    const int num_blocks = 1 + round % 5;
    const uint64_t per_block = 6;
    Energy whole;
    whole.n = num_blocks * per_block;
    std::vector<uint16_t> block_of(whole.n);
    std::vector<std::vector<int>> expected_labels;
    int64_t expected_twice = 0;
    for (int b = 0; b < num_blocks; ++b) {
      const Energy part = random_energy(rng, per_block, 5, 9, 0.4);
      const uint64_t base = b * per_block;
      for (uint64_t v = 0; v < per_block; ++v) block_of[base + v] = uint16_t(b);
      for (auto u : part.unary) whole.unary.push_back({u.i + base, u.e0, u.e1});
      for (auto p : part.pairs) whole.pairs.push_back({p.i + base, p.j + base, p.e00, p.e01, p.e10, p.e11});
      auto serial = make_serial<T>(part);
      serial->solve();
      expected_labels.push_back(labels_of(*serial));
      expected_twice += as_int(serial->compute_twice_energy());
    }
    auto parallel = make_parallel<T>(whole, block_of, 3, round % 2 == 0);
    parallel->solve();
    const auto labels = labels_of(*parallel);
    for (int b = 0; b < num_blocks; ++b) {
      const std::vector<int> part(labels.begin() + b * per_block, labels.begin() + (b + 1) * per_block);
      EXPECT_EQ(part, expected_labels[b]) << "block " << b;
    }
    EXPECT_EQ(as_int(parallel->compute_twice_energy()), expected_twice);
  }
}

// Random blocks, most terms across blocks, any thread count: exactly the serial labels and
// twice-energy; every merge and the whole solve end in a terminated max-flow; weak persistencies
// keep every label and stay persistent.
TYPED_TEST_P(ParallelTyped, RandomBlocksMatchSerial) {
  using T = TypeParam;
  std::mt19937_64 rng(4242);
  const uint32_t thread_counts[] = {1, 2, 3, 8, 17, 64};
  for (int round = 0; round < 120; ++round) {
    const uint64_t n = 2 + round % 11;
    const double share = (round % 3 == 0) ? 0.0 : (round % 3 == 1 ? 0.05 : 0.5);
    const Energy e = random_energy(rng, n, n, 3 * n, share);
    std::uniform_int_distribution<int> block(0, 1 + round % 6);
    std::vector<uint16_t> block_of(n);
    for (auto& b : block_of) b = uint16_t(block(rng));
    const uint32_t threads = thread_counts[round % 6];
    SCOPED_TRACE("round " + std::to_string(round) + " threads " + std::to_string(threads));
    auto serial = make_serial<T>(e);
    serial->solve();
    auto parallel = make_parallel<T>(e, block_of, threads, round % 2 == 0, round % 4 != 1);
    T::PAccess::check_every_merge(*parallel);
    parallel->solve();
    ASSERT_EQ(parallel->check_invariants(true), "");
    const auto labels = labels_of(*parallel);
    EXPECT_EQ(labels, labels_of(*serial));
    EXPECT_EQ(parallel->compute_twice_energy(), serial->compute_twice_energy());
    EXPECT_EQ(as_int(parallel->compute_twice_energy()), 2 * e.eval_labels(labels));

    parallel->compute_weak_persistencies();
    const auto weak = labels_of(*parallel);
    for (uint64_t v = 0; v < n; ++v) {
      if (labels[v] != -1) {
        EXPECT_EQ(weak[v], labels[v]);
      }
    }
    EXPECT_TRUE(e.persistent(weak));
    EXPECT_EQ(as_int(parallel->compute_twice_energy()), 2 * e.eval_labels(weak));
  }
}

// Real-valued energies (floating Cap): uniform reals in every term, so that many are
// non-submodular and sums round; random blocks, 1 to 3 threads. Every merge ends in a terminated
// max-flow of its block, and the labels of both solvers and the weak persistencies are
// persistent within the rounding tolerance.
TYPED_TEST_P(ParallelTyped, RealValuedEnergiesArePersistent) {
  using T = TypeParam;
  using Cap = typename T::Cap;
  using PAccess = typename T::PAccess;
  if constexpr (!std::is_floating_point_v<Cap>) {
    GTEST_SKIP() << "integer capacities do not round";
  } else {
    std::mt19937_64 rng(2027);
    for (int round = 0; round < 1000; ++round) {
      const uint64_t n = 2 + round % 10;
      const std::size_t num_pairs = std::uniform_int_distribution<std::size_t>(n, 3 * n)(rng);
      const RealEnergy e = random_real_energy<Cap>(rng, n, n, num_pairs);
      const double tolerance = rounding_tolerance<Cap>(e);
      std::uniform_int_distribution<int> block(0, 1 + round % 5);
      std::vector<uint16_t> block_of(n);
      for (auto& b : block_of) b = uint16_t(block(rng));
      const uint32_t threads = 1 + round % 3;
      SCOPED_TRACE("round " + std::to_string(round) + " threads " + std::to_string(threads));

      auto serial = make_serial<T>(e);
      serial->solve();
      EXPECT_TRUE(e.persistent(labels_of(*serial), tolerance));

      auto parallel = make_parallel<T>(e, block_of, threads, round % 2 == 0);
      PAccess::check_every_merge(*parallel);
      ASSERT_NO_THROW(parallel->solve());
      ASSERT_EQ(parallel->check_invariants(true), "");
      const auto labels = labels_of(*parallel);
      EXPECT_TRUE(e.persistent(labels, tolerance));
      EXPECT_NEAR(parallel->compute_twice_energy(), 2 * e.eval_labels(labels), 2 * tolerance);

      parallel->compute_weak_persistencies();
      const auto weak = labels_of(*parallel);
      for (uint64_t v = 0; v < n; ++v) {
        if (labels[v] != -1) {
          EXPECT_EQ(weak[v], labels[v]);
        }
      }
      EXPECT_TRUE(e.persistent(weak, tolerance));
    }
  }
}

// A parallel batch builds the graph that one-by-one insertion builds: identical arcs, out-lists,
// block lists, terminal capacities and constant; boundary chains equal as sets. Batches may
// alternate with add_node calls that move dual_shift.
TYPED_TEST_P(ParallelTyped, BatchEqualsOneByOne) {
  using T = TypeParam;
  using Cap = typename T::Cap;
  using PAccess = typename T::PAccess;
  std::mt19937_64 rng(31);
  for (int round = 0; round < 24; ++round) {
    const uint32_t threads = 1 + round % 7;
    typename T::Parallel single(0, 0, true, 0), batch(0, 0, true, 0);
    batch.set_num_threads(threads);
    std::uniform_int_distribution<int> block(0, 5);
    uint64_t n = 0;
    for (int step = 0; step < 3; ++step) {
      const uint64_t more = 4 + step;
      for (uint64_t v = 0; v < more; ++v) {
        const uint16_t b = uint16_t(block(rng));
        single.add_node(1, b);
        batch.add_node(1, b);
      }
      n += more;
      const Energy e = random_energy(rng, n, 0, 12, 0.3);
      for (const auto& p : e.pairs) {
        single.add_pairwise_term(p.i, p.j, Cap(p.e00), Cap(p.e01), Cap(p.e10), Cap(p.e11));
      }
      add_pairs_parallel<T>(batch, e.pairs);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(PAccess::dual_shift(single), PAccess::dual_shift(batch));
    EXPECT_EQ(PAccess::const_energy(single), PAccess::const_energy(batch));
    EXPECT_EQ(PAccess::all_submodular(single), PAccess::all_submodular(batch));
    const auto& sn = PAccess::nodes(single);
    const auto& bn = PAccess::nodes(batch);
    ASSERT_EQ(sn.size(), bn.size());
    EXPECT_TRUE(same_bytes(sn, bn));
    const auto& sa = PAccess::arcs(single);
    const auto& ba = PAccess::arcs(batch);
    ASSERT_EQ(sa.size(), ba.size());
    const auto& blocks_of = PAccess::node_block(single);
    const uint64_t shift = PAccess::dual_shift(single);
    for (std::size_t a = 0; a < sa.size(); ++a) {
      EXPECT_EQ(value(sa[a].head), value(ba[a].head)) << a;
      EXPECT_EQ(value(sa[a].residual_cap), value(ba[a].residual_cap)) << a;
      // The chain link of a cross-block even arc may follow the lock; every other link is fixed.
      const uint64_t second = sa[a & ~std::size_t(1)].head, first = sa[a | 1].head;
      const bool cross = blocks_of[second < shift ? second : second - shift] != blocks_of[first];
      if (a % 2 == 1 || !cross) {
        EXPECT_EQ(value(sa[a].next_arc), value(ba[a].next_arc)) << a;
      }
    }
    // Out-lists (only same-block submodular arcs) and block arc lists are identical.
    for (std::size_t v = 0; v < n; ++v) {
      EXPECT_EQ(value(sn[v].first_arc), value(bn[v].first_arc));
    }
    const auto& sb = PAccess::blocks(single);
    const auto& bb = PAccess::blocks(batch);
    ASSERT_EQ(sb.size(), bb.size());
    for (std::size_t b = 0; b < sb.size(); ++b) {
      EXPECT_EQ(sb[b].arc_first, bb[b].arc_first);
      EXPECT_EQ(sb[b].arc_last, bb[b].arc_last);
      EXPECT_EQ(sb[b].all_submodular, bb[b].all_submodular);
      for (auto a = sb[b].arc_first; a != tavik::ArcValues<typename T::ArcIdx>::NO_ARC;
           a = PAccess::next_arc_in_block(single)[a]) {
        EXPECT_EQ(PAccess::next_arc_in_block(single)[a], PAccess::next_arc_in_block(batch)[a]);
      }
    }
    // Boundary chains hold the same arcs per pair.
    EXPECT_EQ(PAccess::nonsubmodular_pairs(single).size(), PAccess::nonsubmodular_pairs(batch).size());
    for (const auto& [key, first] : PAccess::boundary_arcs(single)) {
      const auto it = PAccess::boundary_arcs(batch).find(key);
      ASSERT_NE(it, PAccess::boundary_arcs(batch).end());
      const auto chain = [](auto& arcs, auto a) {
        std::vector<uint64_t> out;
        for (; a != tavik::ArcValues<typename T::ArcIdx>::NO_ARC; a = arcs[a].next_arc) out.push_back(a);
        std::sort(out.begin(), out.end());
        return out;
      };
      EXPECT_EQ(chain(sa, first), chain(ba, it->second));
      EXPECT_EQ(PAccess::nonsubmodular_pairs(single).count(key), PAccess::nonsubmodular_pairs(batch).count(key));
    }
    single.solve();
    batch.solve();
    EXPECT_EQ(labels_of(single), labels_of(batch));
  }
}

REGISTER_TYPED_TEST_SUITE_P(ParallelTyped, OneBlockEqualsSerial, UnjoinedBlocksEqualSeparateSerials,
                            RandomBlocksMatchSerial, RealValuedEnergiesArePersistent,
                            BatchEqualsOneByOne);

}  // namespace tavik_test
