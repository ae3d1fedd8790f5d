// Serial solver: the term split, index limits, overflow refusals, failed solves, deep trees,
// non-finite capacities, agreement of all combinations and a second max-flow as reference.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "reference_maxflow.hpp"
#include "support.hpp"

namespace tavik_test {
namespace {

using tavik::TermSplit;

// ---- The pairwise-term split ----

struct SplitCase {
  const char* name;
  int64_t e00, e01, e10, e11;
  bool submodular;
  int64_t ci, cj, cij, cji;
};

TEST(TermSplit, SubmodularAndNonSubmodularCases) {
  const SplitCase cases[] = {
      {"submodular, no shift", 0, 3, 4, 0, true, 0, 0, 3, 4},
      {"submodular, cij < 0", 5, 3, 4, 1, true, -2, -2, 0, 1},
      {"submodular, cji < 0", 0, 5, 4, 6, true, 4, 2, 3, 0},
      {"equal energies", 7, 7, 7, 7, true, 0, 0, 0, 0},
      {"non-submodular, no shift", 6, 1, 2, 5, false, 1, 0, 5, 3},
      {"non-submodular, cij < 0", 1, 2, 0, 5, false, -1, 1, 0, 4},
      {"non-submodular, cji < 0", 4, 1, 3, 2, false, 1, -1, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = [&](auto zero) {
      using Cap = decltype(zero);
      const TermSplit<Cap> s(Cap(c.e00), Cap(c.e01), Cap(c.e10), Cap(c.e11));
      EXPECT_EQ(s.submodular, c.submodular);
      EXPECT_EQ(s.ci, Cap(c.ci));
      EXPECT_EQ(s.cj, Cap(c.cj));
      EXPECT_EQ(s.cij, Cap(c.cij));
      EXPECT_EQ(s.cji, Cap(c.cji));
    };
    check(int16_t{});
    check(int32_t{});
    check(int64_t{});
    check(float{});
    check(double{});
  }
}

TEST(TermSplit, WidthsAndSpecialValues) {
  // Int16 classifies in 32 bits: 30000 + 30000 > 0 + 0 although it wraps in 16 bits.
  EXPECT_FALSE((TermSplit<int16_t>(30000, 0, 0, 30000).submodular));
  EXPECT_TRUE((TermSplit<int16_t>(0, 30000, 30000, 0).submodular));
  // Int32 sums wrap: INT32_MAX + 1 is negative, so this term counts as submodular.
  EXPECT_TRUE((TermSplit<int32_t>(INT32_MAX, 0, 0, 1).submodular));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int k = 0; k < 4; ++k) {
    double e[4] = {0, 1, 1, 0};
    e[k] = nan;
    EXPECT_FALSE((TermSplit<double>(e[0], e[1], e[2], e[3]).submodular)) << k;
    EXPECT_FALSE((TermSplit<float>(float(e[0]), float(e[1]), float(e[2]), float(e[3])).submodular));
  }
  // -0.0 is not below zero: cij = -0.0 leaves the no-shift case.
  const TermSplit<double> z(0.0, -0.0, 1.0, 0.0);
  EXPECT_TRUE(z.submodular);
  EXPECT_EQ(z.cj, 0.0);
  EXPECT_EQ(z.cji, 1.0);
}

// ---- Unary arithmetic ----

TEST(SerialUnary, WrapAndRounding) {
  using Access = tavik::TestAccess<tavik::Qpbo<int16_t, uint32_t, uint32_t>>;
  tavik::Qpbo<int16_t, uint32_t, uint32_t> s(0, 0, false);
  s.add_node(1);
  s.add_unary_term(0, -30000, 30000);
  EXPECT_EQ(value(Access::nodes(s)[0].terminal_cap), int16_t(-5536));
  EXPECT_EQ(Access::const_energy(s), -30000);

  using FAccess = tavik::TestAccess<tavik::Qpbo<float, uint32_t, uint32_t>>;
  tavik::Qpbo<float, uint32_t, uint32_t> f(0, 0, false);
  f.add_node(1);
  f.add_unary_term(0, 0.1f, 0.2f);
  EXPECT_EQ(FAccess::const_energy(f), double(0.1f));
  EXPECT_NE(FAccess::const_energy(f), 0.1);

  // -0.0 terminal capacity is zero: the node stays free and gets 0.
  tavik::Qpbo<double, uint32_t, uint32_t> d(0, 0, false);
  d.add_node(1);
  d.add_unary_term(0, 0.0, -0.0);
  d.solve();
  EXPECT_EQ(d.get_label(0), 0);
}

// ---- Index limits ----

TEST(SerialLimits, NodeArcAndDoublingRoom) {
  using tavik::check_arc_room;
  using tavik::check_doubling_room;
  using tavik::check_node_room;
  const uint64_t m32 = 0xFFFFFFFFu;
  const uint64_t m64 = ~uint64_t(0);
  EXPECT_NO_THROW(check_node_room<uint32_t>(0, m32));
  EXPECT_NO_THROW(check_node_room<uint32_t>(m32 - 3, 3));
  EXPECT_THROW(check_node_room<uint32_t>(m32 - 3, 4), std::overflow_error);
  EXPECT_THROW(check_node_room<uint32_t>(0, m32 + 1), std::overflow_error);
  EXPECT_THROW(check_node_room<uint32_t>(5, m64), std::overflow_error);
  EXPECT_NO_THROW(check_node_room<uint64_t>(1, m64 - 1));
  EXPECT_THROW(check_node_room<uint64_t>(2, m64 - 1), std::overflow_error);

  // The greatest arc index stays below PARENT_ORPHAN (all-ones minus 2).
  EXPECT_NO_THROW(check_arc_room<uint32_t>(0xFFFFFFFBu, 1));
  EXPECT_THROW(check_arc_room<uint32_t>(0xFFFFFFFCu, 1), std::overflow_error);
  EXPECT_THROW(check_arc_room<uint32_t>(0xFFFFFFFEu, 1), std::overflow_error);
  EXPECT_NO_THROW(check_arc_room<uint32_t>(0xFFFFFFFEu, 0));
  EXPECT_NO_THROW(check_arc_room<uint32_t>(0xFFFFFFF0u, 6));
  EXPECT_THROW(check_arc_room<uint32_t>(0xFFFFFFF0u, 7), std::overflow_error);
  EXPECT_NO_THROW(check_arc_room<uint64_t>(m64 - 4, 1));
  EXPECT_THROW(check_arc_room<uint64_t>(m64 - 3, 1), std::overflow_error);

  EXPECT_NO_THROW((check_doubling_room<uint32_t, uint32_t>(m32 / 2, m32 - m32 / 2, 8)));
  EXPECT_THROW((check_doubling_room<uint32_t, uint32_t>(m32 / 2 + 1, m32 - m32 / 2, 8)),
               std::overflow_error);
  EXPECT_NO_THROW((check_doubling_room<uint32_t, uint32_t>(1, 1, (m32 - 2) / 2)));
  EXPECT_THROW((check_doubling_room<uint32_t, uint32_t>(1, 1, (m32 - 2) / 2 + 1)),
               std::overflow_error);
  try {
    check_node_room<uint32_t>(1, m32);
    FAIL();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), tavik::kNodeOverflowMessage);
  }
  try {
    check_doubling_room<uint64_t, uint64_t>(1, 1, m64 / 2);
    FAIL();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), tavik::kArcOverflowMessage);
  }
}

TEST(SerialLimits, RefusedAddNodeChangesNothing) {
  tavik::Qpbo<int32_t, uint32_t, uint32_t> s(0, 0, true);
  s.add_node(3);
  EXPECT_THROW(s.add_node(uint64_t(1) << 32), std::overflow_error);
  EXPECT_THROW(s.add_node(0xFFFFFFFDu), std::overflow_error);
  EXPECT_EQ(s.num_nodes(), 3u);
  EXPECT_EQ(s.add_node(2), 3u);
}

// A non-submodular term whose mirror would leave NodeIdx is refused when it is added, so the
// doubling of solve() always fits; a refused term changes nothing, also after a solve.
TEST(SerialLimits, MirrorsBeyondNodeIdxAreRefusedWhenTheirTermIsAdded) {
  for_each_combo([](auto combo) {
    using T = decltype(combo);
    check_mirror_room_refusals<typename T::Serial>([](auto& s, const auto& pairs) {
      s.add_pairwise_terms(pairs.size(), term_reader<T>(pairs));
    });
  });

  using S = tavik::Qpbo<int32_t, uint32_t, uint32_t>;
  using Access = tavik::TestAccess<S>;
  S t(0, 0, true);
  t.add_node(2);
  t.add_unary_term(0, 0, 4);
  t.add_unary_term(1, 3, 0);
  t.add_pairwise_term(0, 1, 0, 2, 2, 0);
  t.solve();
  EXPECT_EQ(labels_of(t), (std::vector<int>{0, 1}));
  Access::dual_shift(t) = 0xFFFFFFFEu;
  const std::string records = records_of(t);
  const auto twice = t.compute_twice_energy();
  EXPECT_THROW(t.add_pairwise_term(0, 1, 1, 0, 0, 1), std::overflow_error);
  EXPECT_EQ(records_of(t), records);
  EXPECT_EQ(labels_of(t), (std::vector<int>{0, 1}));
  EXPECT_EQ(t.compute_twice_energy(), twice);
  t.solve();
  EXPECT_EQ(Access::stage(t), 0);
  EXPECT_EQ(labels_of(t), (std::vector<int>{0, 1}));
}

// Reservations whose products do not fit 64 bits saturate, so that the construction fails at
// once instead of reserving the product modulo 2^64.
TEST(SerialLimits, ReservationBeyondSixtyFourBitsIsRefused) {
  using S = tavik::Qpbo<int32_t, uint32_t, uint64_t>;
  const uint64_t m64 = ~uint64_t(0), half = uint64_t(1) << 63, quarter = uint64_t(1) << 62;
  EXPECT_EQ(tavik::saturating_mul(3, 5), 15u);
  EXPECT_EQ(tavik::saturating_mul(2, half - 1), m64 - 1);
  EXPECT_EQ(tavik::saturating_mul(2, half), m64);
  EXPECT_EQ(tavik::saturating_mul(4, quarter), m64);
  EXPECT_EQ(tavik::saturating_mul(0, m64), 0u);
  EXPECT_THROW({ S s(half, 0, true); }, std::length_error);
  EXPECT_THROW({ S s(0, quarter, true); }, std::length_error);
  EXPECT_THROW({ S s(0, half, false); }, std::length_error);
  EXPECT_THROW({ S s(half - 1, 0, true); }, std::length_error);
  EXPECT_NO_THROW({ S s(1000, 1000, true); });
}

// Nodes that move a large dual_shift beyond NodeIdx are refused before anything changes (no
// allocation: the check comes first).
TEST(SerialLimits, DualShiftBeyondNodeIdxIsRefused) {
  using S = tavik::Qpbo<int32_t, uint32_t, uint32_t>;
  using Access = tavik::TestAccess<S>;
  S s(0, 0, true);
  s.add_node(2);
  Access::dual_shift(s) = 0x80000000u;
  try {
    s.add_node(0x80000000u);
    FAIL();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), tavik::kNodeOverflowMessage);
  }
  EXPECT_EQ(Access::nodes(s).size(), 2u);
  EXPECT_EQ(Access::dual_shift(s), 0x80000000u);
  EXPECT_EQ(s.add_node(1), 2u);  // below the shift: accepted
}

// ---- The time counter ----

TEST(SerialTime, ExhaustedCounterThrows) {
  using S = tavik::Qpbo<int32_t, uint32_t, uint32_t>;
  using Access = tavik::TestAccess<S>;
  // A chain source - a - b - sink needs more than one scan.
  const auto make = [] {
    auto s = std::make_unique<S>(0, 0, true);
    s->add_node(3);
    s->add_unary_term(0, 0, 5);
    s->add_unary_term(2, 5, 0);
    s->add_pairwise_term(0, 1, 0, 3, 3, 0);
    s->add_pairwise_term(1, 2, 0, 3, 3, 0);
    return s;
  };
  auto s = make();
  Access::init_trees(*s);
  Access::time(*s) = 0xFFFFFFFEu;
  try {
    Access::maxflow(*s);
    FAIL();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), tavik::kTimeOverflowMessage);
  }
  EXPECT_EQ(Access::time(*s), 0xFFFFFFFFu);
  // solve() starts the counter afresh.
  s->solve();
  EXPECT_EQ(s->check_invariants(true), "");

  // The second stage refuses a counter at its maximum and changes nothing; the next solve starts
  // the counter afresh and solves.
  auto t = make();
  t->add_pairwise_term(0, 2, 3, 0, 0, 3);
  Access::init_trees(*t);
  Access::maxflow(*t);
  Access::time(*t) = 0xFFFFFFFFu;
  EXPECT_THROW(Access::build_second_stage(*t), std::overflow_error);
  EXPECT_EQ(Access::stage(*t), 0);
  EXPECT_EQ(Access::nodes(*t).size(), 3u);
  auto twin = make();
  twin->add_pairwise_term(0, 2, 3, 0, 0, 3);
  twin->solve();
  t->solve();
  EXPECT_EQ(t->check_invariants(true), "");
  EXPECT_EQ(labels_of(*t), labels_of(*twin));
  EXPECT_EQ(t->compute_twice_energy(), twin->compute_twice_energy());
}

// ---- Failed solves ----

// A solve whose second max-flow fails leaves every label -1, also where an earlier solve had
// labelled; each later solve runs that max-flow again and fails again; weak persistencies then
// label nothing.
TEST(SerialFailedSolves, FailedSecondStageLeavesNoLabels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  tavik::Qpbo<double, uint32_t, uint64_t> s(0, 0, true);
  s.add_node(3);
  s.add_unary_term(0, 0, 5);
  s.add_unary_term(1, 0, 5);
  s.add_unary_term(2, 4, 0);
  s.add_pairwise_term(1, 2, 0, 2, 2, 0);
  s.solve();
  EXPECT_EQ(labels_of(s), (std::vector<int>{0, 0, 1}));
  // Non-submodular: its NaN arc is linked in the second stage only.
  s.add_pairwise_term(0, 1, nan, 0, 0, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    try {
      s.solve();
      ADD_FAILURE() << "solve succeeded";
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), tavik::kNoProgressMessage);
    }
    EXPECT_EQ(labels_of(s), (std::vector<int>{-1, -1, -1}));
  }
  s.compute_weak_persistencies();
  EXPECT_EQ(labels_of(s), (std::vector<int>{-1, -1, -1}));
}

// A second max-flow interrupted by an exhausted counter is resumed by the next solve, which
// re-seeds the trees from the residual graph and ends with the labels of an uninterrupted solve.
TEST(SerialFailedSolves, InterruptedSecondStageIsResumed) {
  using T = Combo<int32_t, uint32_t, uint32_t>;
  using Access = T::Access;
  std::mt19937_64 rng(8);
  int interrupted = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Energy e = random_energy(rng, 10, 10, 30, 0.4);
    auto twin = make_serial<T>(e);
    twin->solve();
    auto s = make_serial<T>(e);
    Access::init_trees(*s);
    Access::maxflow(*s);
    Access::build_second_stage(*s);
    Access::time(*s) = 0xFFFFFFFFu - uint32_t(round % 6);
    try {
      Access::maxflow(*s);
    } catch (const std::overflow_error& err) {
      EXPECT_STREQ(err.what(), tavik::kTimeOverflowMessage);
      ++interrupted;
    }
    s->solve();
    const auto labels = labels_of(*s);
    EXPECT_EQ(s->check_invariants(true), "");
    EXPECT_EQ(labels, labels_of(*twin));
    EXPECT_TRUE(e.persistent(labels));
    EXPECT_EQ(s->compute_twice_energy(), 2 * e.eval_labels(labels));
    s->compute_weak_persistencies();
    EXPECT_TRUE(e.persistent(labels_of(*s)));
  }
  EXPECT_GT(interrupted, 40);
}

// ---- Deep trees ----

// A chain far deeper than 65,535 nodes: distances must not wrap (a wrapped distance lets a node
// adopt its own descendant and the max-flow never ends).
TEST(SerialDeepTrees, LongChainSolves) {
  for (uint32_t n : {140000u, 200000u}) {
    tavik::Qpbo<int32_t, uint32_t, uint32_t> s(n, n, false);
    s.add_node(n);
    s.add_unary_term(0, 0, 1000);
    s.add_unary_term(n - 1, 1000, 0);
    for (uint32_t k = 0; k + 1 < n; ++k) {
      const int32_t w = (k == n / 2) ? 7 : 100;
      s.add_pairwise_term(k, k + 1, 0, w, w, 0);
    }
    s.solve();
    EXPECT_EQ(s.check_invariants(true), "");
    EXPECT_EQ(s.compute_twice_energy(), 14);
    EXPECT_EQ(s.get_label(n / 2), 0);
    EXPECT_EQ(s.get_label(n / 2 + 1), 1);
  }
}

// ---- Non-finite capacities ----

TEST(SerialNonFinite, InfiniteOrNanPathsEndWithAnError) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every capacity on the path is infinite: the bottleneck is the largest finite value, which
  // saturates nothing.
  tavik::Qpbo<double, uint32_t, uint32_t> s(0, 0, false);
  s.add_node(2);
  s.add_unary_term(0, 0, inf);
  s.add_unary_term(1, inf, 0);
  s.add_pairwise_term(0, 1, 0, inf, inf, 0);
  EXPECT_THROW(s.solve(), std::overflow_error);
  // A NaN joining arc (from a non-submodular term) makes the amount NaN.
  tavik::Qpbo<float, uint64_t, uint64_t> t(0, 0, true);
  t.add_node(2);
  t.add_unary_term(0, 0, 5);
  t.add_unary_term(1, 0, 5);
  t.add_pairwise_term(0, 1, float(nan), 0, 0, 0);
  EXPECT_THROW(t.solve(), std::overflow_error);
  // A NaN on one path does not stop finite flow elsewhere.
  tavik::Qpbo<float, uint32_t, uint32_t> f(0, 0, false);
  f.add_node(2);
  f.add_unary_term(0, 0, 3);
  f.add_unary_term(1, 4, 0);
  f.add_pairwise_term(0, 1, 0, 2, 2, 0);
  f.solve();
  EXPECT_EQ(f.compute_twice_energy(), 4.0);
}

// The capacities of a serial solver (terminal and residual), byte for byte.
template <class S>
std::string capacities_of(S& s) {
  using Access = tavik::TestAccess<S>;
  std::string out;
  for (const auto& v : Access::nodes(s)) {
    const auto c = v.terminal_cap;
    out.append(reinterpret_cast<const char*>(&c), sizeof c);
  }
  for (const auto& a : Access::arcs(s)) {
    const auto c = a.residual_cap;
    out.append(reinterpret_cast<const char*>(&c), sizeof c);
  }
  return out;
}

// An augmenting path that no amount of flow saturates (a NaN joining arc, infinite or NaN
// capacities only, a capacity of -inf) stops the max-flow before any capacity changes, with a
// message true of each; a path whose bottleneck is the largest finite value, or that has a NaN
// beside a finite bottleneck, is augmented.
template <class Cap>
void expect_no_progress_cases() {
  using S = tavik::Qpbo<Cap, uint32_t, uint32_t>;
  using Access = tavik::TestAccess<S>;
  const Cap inf = std::numeric_limits<Cap>::infinity();
  const Cap nan = std::numeric_limits<Cap>::quiet_NaN();
  const Cap big = std::numeric_limits<Cap>::max();
  struct Case {
    const char* name;
    bool second_stage;  // the path is found by the max-flow of the second stage
    bool progresses;
    std::function<void(S&)> build;
  };
  const auto chain = [](S& s, Cap c01, Cap c12) {
    s.add_node(3);
    s.add_unary_term(0, 0, 5);
    s.add_unary_term(2, 5, 0);
    s.add_pairwise_term(0, 1, 0, 3, 3, 0);
    s.add_pairwise_term(1, 2, 0, 3, 3, 0);
    Access::arcs(s)[0].residual_cap = c01;  // 0 -> 1, a link of the source tree
    Access::arcs(s)[2].residual_cap = c12;  // 1 -> 2, the joining arc
  };
  const std::vector<Case> cases = {
      {"NaN joining arc, finite tree links", true, false,
       [&](S& s) {
         s.add_node(2);
         s.add_unary_term(0, 0, 5);
         s.add_unary_term(1, 0, 5);
         s.add_pairwise_term(0, 1, nan, 0, 0, 0);
       }},
      {"infinite capacities only", false, false,
       [&](S& s) {
         s.add_node(2);
         s.add_unary_term(0, 0, inf);
         s.add_unary_term(1, inf, 0);
         s.add_pairwise_term(0, 1, 0, inf, inf, 0);
       }},
      {"infinite joining arc, NaN and infinite terminal links", false, false,
       [&](S& s) {
         s.add_node(2);
         s.add_unary_term(0, 0, nan);
         s.add_unary_term(1, inf, 0);
         s.add_pairwise_term(0, 1, 0, inf, inf, 0);
       }},
      {"a tree link of -inf", false, false, [&](S& s) { chain(s, -inf, 3); }},
      {"a joining arc of -inf", false, false, [&](S& s) { chain(s, 3, -inf); }},
      {"the largest finite value beside infinite ones", false, true,
       [&](S& s) {
         s.add_node(2);
         s.add_unary_term(0, 0, inf);
         s.add_unary_term(1, inf, 0);
         s.add_pairwise_term(0, 1, 0, big, big, 0);
       }},
      {"a NaN tree link beside a finite bottleneck", false, true,
       [&](S& s) { chain(s, nan, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S s(0, 0, true);
    c.build(s);
    Access::init_trees(s);
    if (c.second_stage) {
      Access::maxflow(s);
      Access::build_second_stage(s);
    }
    const std::string before = capacities_of(s);
    try {
      Access::maxflow(s);
      EXPECT_TRUE(c.progresses);
      EXPECT_NE(capacities_of(s), before);
    } catch (const std::overflow_error& e) {
      EXPECT_FALSE(c.progresses);
      EXPECT_STREQ(e.what(), tavik::kNoProgressMessage);
      EXPECT_EQ(capacities_of(s), before);
    }
  }
}

TEST(SerialNonFinite, PathsThatCannotProgressChangeNoCapacity) {
  expect_no_progress_cases<float>();
  expect_no_progress_cases<double>();
}

// ---- All combinations agree ----

TEST(SerialCombinations, SameLabelsAndTwiceEnergyEverywhere) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const Energy e = random_energy(rng, 20, 25, 60, round % 2 ? 0.2 : 0.0, 50);
    std::vector<int> first_labels;
    int64_t first_twice = 0;
    bool first = true;
    for_each_combo([&](auto combo) {
      using T = decltype(combo);
      auto s = make_serial<T>(e, round % 3 != 0);
      s->solve();
      s->compute_weak_persistencies();
      const auto labels = labels_of(*s);
      const int64_t twice = as_int(s->compute_twice_energy());
      if (first) {
        first_labels = labels;
        first_twice = twice;
        first = false;
      }
      EXPECT_EQ(labels, first_labels) << "round " << round;
      EXPECT_EQ(twice, first_twice) << "round " << round;
    });
  }
}

// ---- A second max-flow as reference on larger submodular energies ----

template <class Cap>
void expect_minimum_matches_boost(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t w = 40, h = 30, n = w * h;
  Energy e;
  e.n = n;
  std::uniform_int_distribution<int64_t> val(0, 60), smooth(0, 25);
  for (uint64_t v = 0; v < n; ++v) e.unary.push_back({v, val(rng), val(rng)});
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint64_t v = y * w + x;
      if (x + 1 < w) e.pairs.push_back({v, v + 1, 0, smooth(rng), smooth(rng), 0});
      if (y + 1 < h) e.pairs.push_back({v, v + w, 3, smooth(rng) + 3, smooth(rng) + 3, 3});
    }
  }
  tavik_reference::BoostMinCut ref(n);
  for (const auto& u : e.unary) ref.add_unary(u.i, u.e0, u.e1);
  for (const auto& p : e.pairs) ref.add_pairwise(p.i, p.j, p.e00, p.e01, p.e10, p.e11);
  const int64_t minimum = ref.minimum();

  auto s = make_serial<Combo<Cap, uint32_t, uint32_t>>(e);
  s->solve();
  EXPECT_EQ(s->check_invariants(true), "");
  EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * minimum);
  EXPECT_EQ(e.eval_labels(labels_of(*s)), minimum);
}

TEST(SerialReference, GridMinimumMatchesBoost) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    expect_minimum_matches_boost<int32_t>(seed);
    expect_minimum_matches_boost<int64_t>(seed + 100);
    expect_minimum_matches_boost<double>(seed + 200);
  }
}

}  // namespace
}  // namespace tavik_test
