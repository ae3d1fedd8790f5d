// Parallel solver: node and block bookkeeping, grids and degenerate block graphs against the
// serial solver, the merge order, worker failures, refusals and limits.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "support.hpp"

namespace tavik_test {
namespace {

using C32 = Combo<int32_t, uint32_t, uint32_t>;
using P32 = C32::Parallel;
using PA32 = C32::PAccess;
constexpr uint32_t NO_NODE32 = 0xFFFFFFFFu;

// ---- Nodes and blocks ----

TEST(ParallelNodes, BlocksListsAndDualShift) {
  P32 s(0, 0, true, 0);
  EXPECT_EQ(s.add_node(3, 0), 0u);
  EXPECT_EQ(PA32::block_representative(s), (std::vector<uint16_t>{0}));
  EXPECT_EQ(PA32::next_node_in_block(s), (std::vector<uint32_t>{1, 2, NO_NODE32}));
  EXPECT_EQ(PA32::dual_shift(s), 3u);
  EXPECT_EQ(s.add_node(2, 3), 3u);
  EXPECT_EQ(PA32::block_representative(s), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(PA32::node_block(s), (std::vector<uint16_t>{0, 0, 0, 3, 3}));
  EXPECT_EQ(PA32::blocks(s)[1].node_first, NO_NODE32);
  EXPECT_EQ(PA32::blocks(s)[3].node_first, 3u);
  EXPECT_EQ(PA32::dual_shift(s), 5u);
  EXPECT_EQ(s.add_node(2, 0), 5u);
  EXPECT_EQ(PA32::next_node_in_block(s), (std::vector<uint32_t>{1, 2, 5, 4, NO_NODE32, 6, NO_NODE32}));
  EXPECT_EQ(PA32::blocks(s)[0].node_last, 6u);
  EXPECT_EQ(s.add_node(0, 7), 7u);
  EXPECT_EQ(s.num_blocks(), 8u);

  // Heads of arcs towards mirrored nodes move with dual_shift; others stay.
  P32 t(4, 0, true, 0);
  t.add_node(3, 0);
  t.add_pairwise_term(0, 1, 1, 0, 0, 1);
  t.add_pairwise_term(1, 2, 0, 1, 1, 0);
  EXPECT_EQ(value(PA32::arcs(t)[0].head), 5u);
  t.add_node(2, 0);
  EXPECT_EQ(PA32::dual_shift(t), 6u);
  EXPECT_EQ(value(PA32::arcs(t)[0].head), 7u);
  EXPECT_EQ(value(PA32::arcs(t)[2].head), 2u);

  // A refused count changes nothing.
  EXPECT_THROW(s.add_node(uint64_t(1) << 32, 1), std::overflow_error);
  EXPECT_EQ(s.num_nodes(), 7u);
}

TEST(ParallelTerms, BoundaryChainsAndKeys) {
  P32 s(0, 0, true, 0);
  s.add_node(1, 3);
  s.add_node(1, 5);
  s.add_pairwise_term(1, 0, 0, 2, 2, 0);  // i in block 5
  s.add_pairwise_term(0, 1, 0, 3, 3, 0);  // i in block 3
  const auto& map = PA32::boundary_arcs(s);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, 0x00050003u);
  EXPECT_EQ(map.begin()->second, 2u);
  EXPECT_EQ(value(PA32::arcs(s)[2].next_arc), 0u);
  EXPECT_EQ(value(PA32::arcs(s)[0].next_arc), 0xFFFFFFFFu);
  EXPECT_TRUE(PA32::nonsubmodular_pairs(s).empty());
  s.add_pairwise_term(0, 1, 1, 0, 0, 1);
  EXPECT_EQ(PA32::nonsubmodular_pairs(s).count(0x00050003u), 1u);
  EXPECT_TRUE(PA32::blocks(s)[3].all_submodular);
  EXPECT_FALSE(PA32::all_submodular(s));
}

// ---- Grids and degenerate block graphs against the serial solver ----

Energy grid_energy(std::mt19937_64& rng, uint64_t w, uint64_t h, uint64_t d, double nonsub) {
  Energy e;
  e.n = w * h * d;
  std::uniform_int_distribution<int64_t> val(0, 40), smooth(1, 15);
  std::bernoulli_distribution flip(nonsub);
  for (uint64_t v = 0; v < e.n; ++v) e.unary.push_back({v, val(rng), val(rng)});
  const auto pair = [&](uint64_t a, uint64_t b) {
    const int64_t c = smooth(rng);
    if (flip(rng)) {
      e.pairs.push_back({a, b, c, 0, 0, c});
    } else {
      e.pairs.push_back({a, b, 0, c, c, 0});
    }
  };
  for (uint64_t z = 0; z < d; ++z)
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        const uint64_t v = (z * h + y) * w + x;
        if (x + 1 < w) pair(v, v + 1);
        if (y + 1 < h) pair(v, v + w);
        if (z + 1 < d) pair(v, v + w * h);
      }
  return e;
}

template <class T = C32>
void expect_same_as_serial(const Energy& e, const std::vector<uint16_t>& block_of,
                           uint32_t threads, bool batch) {
  auto serial = make_serial<T>(e);
  serial->solve();
  auto parallel = make_parallel<T>(e, block_of, threads, batch);
  parallel->solve();
  ASSERT_EQ(parallel->check_invariants(true), "");
  EXPECT_EQ(labels_of(*parallel), labels_of(*serial));
  EXPECT_EQ(parallel->compute_twice_energy(), serial->compute_twice_energy());
}

TEST(ParallelGrids, SlabsAndCubesMatchSerial) {
  std::mt19937_64 rng(8);
  int round = 0;
  for (double nonsub : {0.0, 0.05, 0.5}) {
    // 2-D 48x40 in horizontal slabs and in square tiles.
    const Energy flat = grid_energy(rng, 48, 40, 1, nonsub);
    std::vector<uint16_t> slabs(flat.n), tiles(flat.n);
    for (uint64_t v = 0; v < flat.n; ++v) {
      const uint64_t x = v % 48, y = v / 48;
      slabs[v] = uint16_t(y / 5);
      tiles[v] = uint16_t((y / 10) * 6 + x / 8);
    }
    // 3-D 12^3 in slabs and cubes.
    const Energy cube = grid_energy(rng, 12, 12, 12, nonsub);
    std::vector<uint16_t> zslabs(cube.n), cubes(cube.n);
    for (uint64_t v = 0; v < cube.n; ++v) {
      const uint64_t x = v % 12, y = (v / 12) % 12, z = v / 144;
      zslabs[v] = uint16_t(z / 3);
      cubes[v] = uint16_t((z / 4) * 9 + (y / 4) * 3 + x / 4);
    }
    for (uint32_t threads : {1u, 2u, 3u, 8u, 17u}) {
      SCOPED_TRACE("nonsub " + std::to_string(nonsub) + " threads " + std::to_string(threads));
      const bool batch = round++ % 2 == 0;
      expect_same_as_serial(flat, slabs, threads, batch);
      expect_same_as_serial(flat, tiles, threads, !batch);
      expect_same_as_serial(cube, zslabs, threads, batch);
      expect_same_as_serial(cube, cubes, threads, !batch);
    }
  }
}

TEST(ParallelGrids, FloatWithIntegerValuesMatchesSerial) {
  std::mt19937_64 rng(81);
  const Energy e = grid_energy(rng, 30, 30, 1, 0.2);
  std::vector<uint16_t> tiles(e.n);
  for (uint64_t v = 0; v < e.n; ++v) tiles[v] = uint16_t((v / 30) / 6 * 5 + (v % 30) / 6);
  expect_same_as_serial<Combo<float, uint32_t, uint64_t>>(e, tiles, 4, true);
  expect_same_as_serial<Combo<double, uint64_t, uint32_t>>(e, tiles, 5, false);
}

// A real-valued energy on which rounding leaves the mirrored ends of a boundary arc in states
// that their primal nodes' states do not predict; its unique minimiser is (0, 0, 1, 0, 1).
TEST(ParallelFloating, MirroredEndsOfABoundaryArcAreQueuedByTheirOwnStates) {
  RealEnergy e;
  e.n = 5;
  e.unary = {{3, -32.876739945883116, -7.663341944686117},
             {4, 47.21578668584921, -14.846892940306944},
             {1, -42.26892432897572, 9.420627193184963},
             {4, 37.899620753902866, 32.1119586049827},
             {3, -39.285539416555935, 16.751948398040582}};
  e.pairs = {{3, 2, 7.733193923662526, -3.0104924982170758, 15.007706056200249, 8.637915292724706},
             {2, 4, -9.691680983870476, 44.9580276532685, 45.14462227089459, 28.266196819382657},
             {0, 1, -4.795689659784152, 28.606368955493892, -47.67613363356305, 37.714677361153264},
             {1, 4, 8.621885608446512, 48.360077195718745, -31.324092509043954, 0.6275780640122548},
             {1, 0, -4.759369753536134, -21.062159406595338, -24.09275336145482, 5.207573972216359},
             {3, 0, -32.34327275652971, -29.045870936852523, -42.07454953602886, 11.811963343800613},
             {4, 1, 2.372615276335601, -48.11694360467948, -36.018584537721054, -35.86474369596331},
             {1, 0, -18.40059980955595, 40.11403500419493, 10.228063510865368, 4.976311629502675}};
  const std::vector<int> minimiser = {0, 0, 1, 0, 1};
  EXPECT_NEAR(e.eval(minimiser), -119.868, 1e-3);
  using T = Combo<double, uint32_t, uint32_t>;
  for (bool batch : {false, true}) {
    auto p = make_parallel<T>(e, {3, 0, 1, 3, 1}, 1, batch);
    p->solve();
    ASSERT_EQ(p->check_invariants(true), "");
    const auto labels = labels_of(*p);
    for (uint64_t v = 0; v < e.n; ++v) {
      if (labels[v] != -1) {
        EXPECT_EQ(labels[v], minimiser[v]) << "node " << v;
      }
    }
    EXPECT_TRUE(e.persistent(labels, rounding_tolerance<double>(e)));
  }
}

// Block graphs that stress the merge: a chain, a star, every pair, empty blocks in between,
// one node per block.
TEST(ParallelDegenerate, BlockGraphsMatchSerial) {
  std::mt19937_64 rng(12);
  struct Shape {
    const char* name;
    std::function<Energy()> make;
    std::function<uint16_t(uint64_t)> block;
  };
  const uint64_t n = 60;
  const auto random_pairs = [&](double nonsub, auto&& choose) {
    Energy e;
    e.n = n;
    std::uniform_int_distribution<int64_t> val(-10, 10), w(0, 8);
    for (uint64_t v = 0; v < n; ++v) e.unary.push_back({v, val(rng), val(rng)});
    std::bernoulli_distribution flip(nonsub);
    for (int k = 0; k < 150; ++k) {
      auto [i, j] = choose();
      const int64_t c = w(rng);
      e.pairs.push_back(flip(rng) ? PairTerm{i, j, c, 0, 0, c} : PairTerm{i, j, 0, c, c, 0});
    }
    return e;
  };
  std::uniform_int_distribution<uint64_t> node(0, n - 1);
  for (double nonsub : {0.0, 0.05, 0.5}) {
    // Chain: 10 blocks of 6 nodes, terms only between neighbouring blocks.
    const Energy chain = random_pairs(nonsub, [&] {
      const uint64_t i = node(rng);
      uint64_t j = (i / 6 + 1) * 6 + node(rng) % 6;
      if (j >= n) j = node(rng) % 6;
      return std::pair<uint64_t, uint64_t>{i, j};
    });
    // Star: block 0 (nodes 0..5) joined to every other block, nothing else across.
    const Energy star = random_pairs(nonsub, [&] {
      return std::pair<uint64_t, uint64_t>{node(rng) % 6, 6 + node(rng) % (n - 6)};
    });
    // Every pair of blocks.
    const Energy dense = random_pairs(nonsub, [&] {
      uint64_t i = node(rng), j = node(rng);
      while (j == i) j = node(rng);
      return std::pair<uint64_t, uint64_t>{i, j};
    });
    const auto by6 = [](uint64_t v) { return uint16_t(v / 6); };
    const auto gaps = [](uint64_t v) { return uint16_t(7 * (v / 6) + 3); };
    const auto single = [](uint64_t v) { return uint16_t(v); };
    const auto one = [](uint64_t) { return uint16_t(0); };
    for (uint32_t threads : {1u, 3u, 8u, 64u}) {
      for (const auto* e : {&chain, &star, &dense}) {
        for (const auto& f : std::vector<std::function<uint16_t(uint64_t)>>{by6, gaps, single, one}) {
          std::vector<uint16_t> block_of(n);
          for (uint64_t v = 0; v < n; ++v) block_of[v] = f(v);
          expect_same_as_serial(*e, block_of, threads, threads % 2 == 0);
        }
      }
    }
  }
}

// 65,536 blocks, one node each: every block is solved and merged.
TEST(ParallelDegenerate, LargestBlockCount) {
  std::mt19937_64 rng(65536);
  const Energy e = grid_energy(rng, 256, 256, 1, 0.05);
  std::vector<uint16_t> block_of(e.n);
  for (uint64_t v = 0; v < e.n; ++v) block_of[v] = uint16_t(v);
  for (uint32_t threads : {1u, 8u}) {
    expect_same_as_serial(e, block_of, threads, threads == 8);
  }
}

// ---- The merge order ----

TEST(ParallelMerge, JobSequenceOfOneWorker) {
  using Jobs = std::vector<std::pair<int, int>>;
  P32 s(0, 0, true, 0);
  s.add_node(0, 3);
  EXPECT_EQ(PA32::job_sequence(s, {{0, 3}, {1, 2}, {0, 1}, {2, 3}}), (Jobs{{0, 3}, {1, 2}, {0, 1}}));
  EXPECT_EQ(PA32::block_representative(s)[3], 0u);

  P32 t(0, 0, true, 0);
  t.add_node(0, 3);
  EXPECT_EQ(PA32::job_sequence(t, {{0, 3}, {1, 2}, {2, 3}}), (Jobs{{0, 3}, {1, 2}, {1, 0}}));

  P32 u(0, 0, true, 0);
  u.add_node(0, 2);
  EXPECT_EQ(PA32::two_worker_sequence(u, {{0, 1}, {1, 2}}), (Jobs{{0, 1}, {-1, -1}, {0, 2}}));
}

TEST(ParallelMerge, LowestSetBitWithoutTheCompilersInstruction) {
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t(1) << k;
    for (uint64_t above : {uint64_t(0), ~uint64_t(0), uint64_t(0x9E3779B97F4A7C15)}) {
      const uint64_t word = bit | (above & ~(bit | (bit - 1)));
      EXPECT_EQ(tavik::lowest_set_bit_portable(word), k) << std::hex << word;
      EXPECT_EQ(tavik::lowest_set_bit(word), k) << std::hex << word;
    }
  }
}

// Crossing counts beyond 32 bits order the segments as numbers; equal counts keep their order.
TEST(ParallelMerge, SegmentOrderHoldsBeyond32BitCounts) {
  P32 s(0, 0, true, 0);
  const std::vector<std::pair<uint16_t, int64_t>> counts = {
      {0, 1}, {1, 3000000000}, {2, int64_t(1) << 31}, {3, (int64_t(1) << 31) - 1},
      {4, 5000000000}, {5, 1}, {6, 0}};
  for (auto [id, count] : counts) PA32::segments(s).push_back({0, true, id, uint16_t(id + 1), count});
  PA32::sort_boundary_segments(s);
  std::vector<int> order;
  for (const auto& seg : PA32::segments(s)) order.push_back(seg.block_lo);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 2, 3, 0, 5, 6}));
}

// ---- Worker failures ----

TEST(ParallelFailures, WorkerExceptionReachesCallerAfterEveryJoin) {
  std::atomic<int> ran{0};
  EXPECT_THROW(tavik::run_workers(6,
                                  [&](uint32_t t) {
                                    ++ran;
                                    if (t == 2 || t == 4) throw std::overflow_error("worker");
                                  }),
               std::overflow_error);
  EXPECT_EQ(ran.load(), 6);
}

std::atomic<int> g_calls{0};
std::atomic<int> g_throw_at{0};
void counting_hook(uint16_t) {
  if (++g_calls == g_throw_at) throw std::overflow_error("injected");
}

TEST(ParallelFailures, FailureInEitherPhaseMakesTheSolverUnusable) {
  std::mt19937_64 rng(3);
  const Energy e = grid_energy(rng, 16, 16, 1, 0.0);
  std::vector<uint16_t> block_of(e.n);
  for (uint64_t v = 0; v < e.n; ++v) block_of[v] = uint16_t(v / 32);  // 8 blocks
  // Phase 1 makes one call per block (all-submodular energy); later calls are merges.
  for (int throw_at : {3, 8, 9, 12}) {
    for (uint32_t threads : {1u, 4u}) {
      auto s = make_parallel<C32>(e, block_of, threads, false);
      g_calls = 0;
      g_throw_at = throw_at;
      PA32::fault_hook(*s) = counting_hook;
      EXPECT_THROW(s->solve(), std::overflow_error);
      EXPECT_THROW(s->solve(), tavik::StateError);
      EXPECT_THROW(s->get_label(0), tavik::StateError);
      EXPECT_THROW(s->compute_twice_energy(), tavik::StateError);
      EXPECT_THROW(s->add_node(1, 0), tavik::StateError);
      EXPECT_EQ(s->get_num_threads(), threads);
      s->set_num_threads(2);
      EXPECT_EQ(s->get_num_threads(), 2u);
    }
  }
}

// ---- Arrays rewritten during a batch ----

std::function<void(int)> g_rewrite;
void rewrite_hook(int step) { g_rewrite(step); }

// Another thread may rewrite the arrays of a parallel batch once they are checked; a hook does
// it here, after the check and before the workers start (step 0) or after the workers, before
// the terminal shares (step 1). An index out of range fails the call and leaves the solver
// unusable, and so does a node i moved to another block when several workers share the terms
// by block. A rewrite before the workers that keeps every term with its worker gives the energy
// of the arrays as rewritten; one after them leaves a graph that still solves.
TEST(ParallelBatch, ArraysRewrittenAfterTheirCheck) {
  for_each_combo([](auto combo) {
    using T = decltype(combo);
    using NodeIdx = typename T::NodeIdx;
    using PAccess = typename T::PAccess;
    constexpr uint64_t n = 12;  // blocks of 4 nodes
    std::mt19937_64 rng(17);
    std::vector<uint16_t> block_of(n);
    for (uint64_t v = 0; v < n; ++v) block_of[v] = uint16_t(v / 4);
    for (uint32_t threads : {1u, 3u}) {
      for (int kind = 0; kind < 6; ++kind) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", rewrite " + std::to_string(kind));
        const Energy e = random_energy(rng, n, 6, 30, 0.3);
        Energy rewritten = e, unary = e;
        unary.pairs.clear();
        for (std::size_t m = 0; m < e.pairs.size(); ++m) {
          auto& p = rewritten.pairs[m];
          const PairTerm q = random_energy(rng, n, 0, 1, 0.5).pairs[0];
          p = {p.i, q.i == p.i ? q.j : q.i, q.e00, q.e01, q.e10, q.e11};
        }
        const std::size_t k = 7;
        Energy moved = e;
        moved.pairs[k].i = (moved.pairs[k].i + 4) % n;
        BatchArrays<T> a(e.pairs);
        g_rewrite = [&](int step) {
          if (step != (kind >= 4 ? 1 : 0)) return;
          switch (kind) {
            case 0: a.i[k] = NodeIdx(n); break;
            case 1: a.j[k] = ~NodeIdx(0); break;
            case 2: a.i[k] = NodeIdx((a.i[k] + 4) % n); break;
            case 3:
              for (std::size_t m = 0; m < a.i.size(); ++m) a.set(m, rewritten.pairs[m]);
              break;
            case 4: a.j[k] = NodeIdx(n); break;
            default:
              for (std::size_t m = 0; m < a.i.size(); ++m) a.set(m, rewritten.pairs[m]);
          }
        };
        auto s = make_parallel<T>(unary, block_of, threads, false);
        PAccess::batch_hook(*s) = rewrite_hook;
        const auto insert = [&] { a.insert_into(*s); };
        if (kind < 2 || kind == 4) {
          EXPECT_THROW(insert(), std::out_of_range);
        } else if (kind == 2 && threads > 1) {
          EXPECT_THROW(insert(), tavik::StateError);
        } else if (kind == 5) {
          insert();
          s->solve();
          EXPECT_EQ(s->check_invariants(true), "");
          continue;
        } else {
          // A lone worker takes every term, wherever its node i lies.
          insert();
          s->solve();
          auto reference = make_serial<T>(kind == 2 ? moved : rewritten);
          reference->solve();
          EXPECT_EQ(labels_of(*s), labels_of(*reference));
          EXPECT_EQ(as_int(s->compute_twice_energy()), as_int(reference->compute_twice_energy()));
          continue;
        }
        EXPECT_THROW(s->get_label(0), tavik::StateError);
      }
    }
  });
  g_rewrite = nullptr;
}

// A batch of 2^16 terms or more is checked in chunks on the workers: the refused term is still
// the first in index order, nothing changes, and a valid batch checked so inserts every term.
TEST(ParallelBatch, LargeBatchesAreCheckedInChunks) {
  constexpr uint64_t n = 8;  // blocks of 2 nodes
  Energy e;
  e.n = n;
  for (uint64_t k = 0; k < 3 * 65536 + 5; ++k) {
    e.pairs.push_back({k % n, (k * 3 + 1) % n, 0, 1, 2, 0});
  }
  std::vector<uint16_t> block_of(n);
  for (uint64_t v = 0; v < n; ++v) block_of[v] = uint16_t(v / 2);
  auto s = make_parallel<C32>(Energy{n, {}, {}}, block_of, 4, false);
  BatchArrays<C32> a(e.pairs);
  const auto refused = [&](const char* message) {
    try {
      a.insert_into(*s);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& x) {
      EXPECT_STREQ(x.what(), message);
    }
    EXPECT_EQ(PA32::arcs(*s).size(), 0u);
  };
  a.i[70000] = 100;
  a.i[e.pairs.size() - 1] = 200;
  refused("Node index 100 out of range for 8 nodes.");
  a.j[5] = 300;
  refused("Node index 300 out of range for 8 nodes.");
  a = BatchArrays<C32>(e.pairs);
  a.insert_into(*s);
  s->solve();
  auto reference = make_serial<C32>(e);
  reference->solve();
  EXPECT_EQ(labels_of(*s), labels_of(*reference));
  EXPECT_EQ(s->compute_twice_energy(), reference->compute_twice_energy());
}

// ---- Settings, refusals and limits ----

// Weak persistencies number the components of the unlabelled nodes of both halves in 32 bits:
// a graph that could need more is refused before any node changes. A frustrated triangle leaves
// three nodes unlabelled, so six components at most.
TEST(WeakPersistencies, MoreComponentsThanTheRegionFieldHoldsAreRefused) {
  using S32 = C32::Serial;
  using SA32 = C32::Access;
  const auto triangle = [](auto& s) {
    s.add_pairwise_term(0, 1, 2, 0, 0, 2);
    s.add_pairwise_term(1, 2, 2, 0, 0, 2);
    s.add_pairwise_term(2, 0, 2, 0, 0, 2);
    s.solve();
  };
  S32 serial(3, 3, true);
  serial.add_node(3);
  triangle(serial);
  P32 parallel(3, 3, true, 0);
  parallel.add_node(1, 0);
  parallel.add_node(2, 1);
  triangle(parallel);
  const auto refuses = [](auto& nodes, auto& arcs, uint64_t limit) {
    const auto before = nodes;
    try {
      tavik::weak_persistencies(nodes.data(), arcs.data(), 3, uint32_t(3), limit);
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(std::string(e.what()), tavik::kComponentOverflowMessage);
      EXPECT_EQ(std::memcmp(before.data(), nodes.data(), nodes.size() * sizeof(nodes[0])), 0);
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refuses(SA32::nodes(serial), SA32::arcs(serial), 5));
  EXPECT_TRUE(refuses(PA32::nodes(parallel), PA32::arcs(parallel), 5));
  EXPECT_FALSE(refuses(SA32::nodes(serial), SA32::arcs(serial), 6));
  EXPECT_FALSE(refuses(PA32::nodes(parallel), PA32::arcs(parallel), 6));
  EXPECT_EQ(labels_of(serial), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(labels_of(parallel), (std::vector<int>{-1, -1, -1}));
}

TEST(ParallelSettings, ThreadCount) {
  P32 s(0, 0, true, 0);
  EXPECT_EQ(s.get_num_threads(), std::thread::hardware_concurrency());
  s.set_num_threads(0xFFFFFFFFu);
  EXPECT_EQ(s.get_num_threads(), 0xFFFFFFFFu);
  std::mt19937_64 rng(1);
  const Energy e = grid_energy(rng, 10, 10, 1, 0.1);
  std::vector<uint16_t> block_of(e.n);
  for (uint64_t v = 0; v < e.n; ++v) block_of[v] = uint16_t(v / 25);
  expect_same_as_serial(e, block_of, 0, true);  // a stored 0 runs one worker
}

TEST(ParallelRefusals, AfterSolveAndBadInput) {
  P32 empty(0, 0, true, 0);  // no node, so no block either
  const uint32_t zero[] = {0};
  const int32_t e[] = {1};
  EXPECT_THROW(empty.add_pairwise_terms_parallel(1, zero, zero, e, e, e, e), std::out_of_range);
  empty.add_node(1, 0);
  empty.add_pairwise_terms_parallel(1, zero, zero, e, e, e, e);
  EXPECT_EQ(PA32::arcs(empty).size(), 2u);

  P32 s(0, 0, true, 0);
  s.add_node(2, 0);
  s.add_node(2, 1);
  const uint32_t i[] = {0, 4}, j[] = {1, 2};
  const int32_t z[] = {0, 0}, one[] = {1, 1};
  EXPECT_THROW(s.add_pairwise_terms_parallel(2, i, j, z, one, one, z), std::out_of_range);
  EXPECT_THROW(s.add_unary_term(4, 1, 2), std::out_of_range);
  EXPECT_THROW(s.add_pairwise_term(0, 9, 1, 2, 3, 4), std::out_of_range);
  EXPECT_EQ(PA32::arcs(s).size(), 0u);
  const uint32_t ok_i[] = {0, 1}, ok_j[] = {1, 2};
  s.add_pairwise_terms_parallel(2, ok_i, ok_j, z, one, one, z);
  s.add_unary_term(0, 0, 3);
  s.add_unary_term(3, 3, 0);
  s.add_pairwise_term(2, 3, 1, 0, 0, 1);
  s.solve();
  const auto labels = labels_of(s);
  const auto twice = s.compute_twice_energy();
  EXPECT_THROW(s.add_node(1, 0), tavik::StateError);
  EXPECT_THROW(s.add_unary_term(0, 1, 2), tavik::StateError);
  EXPECT_THROW(s.add_pairwise_term(0, 1, 1, 2, 3, 4), tavik::StateError);
  EXPECT_THROW(s.add_pairwise_terms_parallel(2, ok_i, ok_j, z, one, one, z), tavik::StateError);
  EXPECT_THROW(s.get_label(4), std::out_of_range);
  s.solve();
  EXPECT_EQ(labels_of(s), labels);
  EXPECT_EQ(s.compute_twice_energy(), twice);
}

// A non-submodular term whose mirror would leave NodeIdx is refused when it is added, one by one
// or in either batch, and the solver stays usable.
TEST(ParallelLimits, MirrorsBeyondNodeIdxAreRefusedWhenTheirTermIsAdded) {
  for_each_combo([](auto combo) {
    using T = decltype(combo);
    check_mirror_room_refusals<typename T::Parallel>(
        [](auto& s, const auto& pairs) { add_pairs_parallel<T>(s, pairs); });
    check_mirror_room_refusals<typename T::Parallel>([](auto& s, const auto& pairs) {
      s.add_pairwise_terms(pairs.size(), term_reader<T>(pairs));
    });
  });
  P32 s(0, 0, true, 0);
  s.add_node(2, 0);
  PA32::dual_shift(s) = 0xFFFFFFFEu;
  EXPECT_THROW(s.add_pairwise_term(0, 1, 1, 0, 0, 1), std::overflow_error);
  s.solve();
  EXPECT_EQ(PA32::stage(s), 0);
  EXPECT_EQ(s.get_label(0), 0);
}

TEST(ParallelLimits, DualShiftBeyondNodeIdxIsRefused) {
  P32 s(0, 0, true, 0);
  s.add_node(2, 0);
  PA32::dual_shift(s) = 0x80000000u;
  EXPECT_THROW(s.add_node(0x80000000u, 1), std::overflow_error);
  EXPECT_EQ(PA32::nodes(s).size(), 2u);
  EXPECT_EQ(PA32::blocks(s).size(), 1u);
  EXPECT_EQ(PA32::dual_shift(s), 0x80000000u);
}

// Reservations whose counts do not fit 64 bits once multiplied are refused at once.
TEST(ParallelLimits, ReservationBeyondSixtyFourBitsIsRefused) {
  using P = tavik::ParallelQpbo<int32_t, uint32_t, uint64_t>;
  const uint64_t half = uint64_t(1) << 63, quarter = uint64_t(1) << 62;
  EXPECT_THROW({ P s(half, 0, true, 0); }, std::length_error);
  EXPECT_THROW({ P s(0, quarter, true, 0); }, std::length_error);
  EXPECT_THROW({ P s(0, half, false, 0); }, std::length_error);
  EXPECT_THROW({ P s(0, ~uint64_t(0), false, 0); }, std::length_error);
}

TEST(ParallelLimits, TimeOverflowInABlockSecondStage) {
  P32 s(0, 0, true, 0);
  s.add_node(2, 0);
  s.add_pairwise_term(0, 1, 1, 0, 0, 1);
  // The block's counter is reset by solve; a hook sets it to its maximum before the max-flow
  // that precedes the block's second stage.
  static P32* target;
  target = &s;
  PA32::fault_hook(s) = [](uint16_t b) { PA32::block_time(*target, b) = 0xFFFFFFFFu; };
  EXPECT_THROW(s.solve(), std::overflow_error);
  EXPECT_THROW(s.get_label(0), tavik::StateError);
}

}  // namespace
}  // namespace tavik_test
