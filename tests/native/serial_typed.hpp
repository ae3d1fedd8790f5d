// Behaviour of the serial solver that must hold in every type combination. Instantiated once per
// Cap in its own translation unit.
#pragma once

#include "support.hpp"

namespace tavik_test {

template <class T>
class SerialTyped : public ::testing::Test {};
TYPED_TEST_SUITE_P(SerialTyped);

// Random small energies against brute force: the twice-energy always equals twice the energy of
// the labels; submodular energies reach the minimum; labels are persistent; weak persistencies
// only add labels, and those are persistent too.
TYPED_TEST_P(SerialTyped, RandomEnergiesAgainstBruteForce) {
  using T = TypeParam;
  using Access = typename T::Access;
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const uint64_t n = 1 + round % 12;
    const double share = (round % 3 == 0) ? 0.0 : (round % 3 == 1 ? 0.3 : 1.0);
    const Energy e = random_energy(rng, n, n + round % 5, 2 * n + round % 7, share);
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = make_serial<T>(e, round % 2 == 0);

    std::vector<int> zeros(n, 0);
    EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * e.eval(zeros));
    s->solve();
    ASSERT_EQ(s->check_invariants(true), "");
    const auto labels = labels_of(*s);
    EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * e.eval_labels(labels));
    if (!e.nonsubmodular()) {
      for (int l : labels) {
        EXPECT_NE(l, -1);
      }
      EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * e.brute_force_min());
    }
    EXPECT_TRUE(e.persistent(labels));

    // The residual graph represents the energy for every labelling, not just the solver's.
    auto& nodes = Access::nodes(*s);
    std::uniform_int_distribution<int> bit(0, 1);
    for (int k = 0; k < 4; ++k) {
      std::vector<int> y(n);
      for (uint64_t v = 0; v < n; ++v) {
        y[v] = bit(rng);
        nodes[v].set_label(y[v]);
      }
      EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * e.eval(y));
    }
    for (uint64_t v = 0; v < n; ++v) nodes[v].set_label(labels[v]);

    s->compute_weak_persistencies();
    const auto weak = labels_of(*s);
    for (uint64_t v = 0; v < n; ++v) {
      if (labels[v] != -1) {
        EXPECT_EQ(weak[v], labels[v]) << "node " << v;
      }
    }
    EXPECT_TRUE(e.persistent(weak));
    EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * e.eval_labels(weak));
    s->compute_weak_persistencies();
    EXPECT_TRUE(e.persistent(labels_of(*s)));
  }
}

// The small energies whose outcome is fixed: labels and twice-energies.
TYPED_TEST_P(SerialTyped, WorkedExamples) {
  using T = TypeParam;
  using Cap = typename T::Cap;
  struct Case {
    const char* name;
    Energy energy;
    std::vector<int> labels;
    int64_t twice;
    std::vector<int> weak_labels;
  };
  const std::vector<Case> cases = {
      {"no nodes", {0, {}, {}}, {}, 0, {}},
      {"nodes without terms", {3, {}, {}}, {0, 0, 0}, 0, {0, 0, 0}},
      {"source root", {1, {{0, 0, 5}}, {}}, {0}, 0, {0}},
      {"sink root", {1, {{0, 5, 0}}, {}}, {1}, 0, {1}},
      {"equal unary energies", {1, {{0, 4, 4}}, {}}, {0}, 8, {0}},
      {"unary 3 7", {1, {{0, 3, 7}}, {}}, {0}, 6, {0}},
      {"unary 7 3", {1, {{0, 7, 3}}, {}}, {1}, 6, {1}},
      {"frustrated pair", {2, {}, {{0, 1, 1, 0, 0, 1}}}, {-1, -1}, 2, {0, 1}},
      {"non-submodular 6 1 2 5", {2, {}, {{0, 1, 6, 1, 2, 5}}}, {0, 1}, 2, {0, 1}},
      {"non-submodular 1 2 0 5", {2, {}, {{0, 1, 1, 2, 0, 5}}}, {1, 0}, 0, {1, 0}},
      {"isolated node beside a frustrated pair", {3, {}, {{0, 1, 1, 0, 0, 1}}}, {-1, -1, -1}, 2,
       {0, 1, 0}},
      {"submodular chain", {3, {{0, 0, 4}, {2, 4, 0}}, {{0, 1, 0, 3, 3, 0}, {1, 2, 0, 1, 1, 0}}},
       {0, 0, 1}, 2, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_serial<T>(c.energy);
    s->solve();
    EXPECT_EQ(s->check_invariants(true), "");
    EXPECT_EQ(labels_of(*s), c.labels);
    EXPECT_EQ(as_int(s->compute_twice_energy()), c.twice);
    s->compute_weak_persistencies();
    EXPECT_EQ(labels_of(*s), c.weak_labels);
    EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * c.energy.eval_labels(c.weak_labels));
  }
  // Before any solve every label is -1 and weak persistencies do nothing.
  typename T::Serial s(0, 0, true);
  s.add_node(2);
  s.add_pairwise_term(0, 1, Cap(1), Cap(0), Cap(0), Cap(1));
  s.compute_weak_persistencies();
  EXPECT_EQ(labels_of(s), (std::vector<int>{-1, -1}));
  EXPECT_EQ(as_int(s.compute_twice_energy()), 2);
}

// An all-submodular solver may be solved again after more terms; each solve minimises the energy
// as it then stands.
TYPED_TEST_P(SerialTyped, IncrementalSubmodularSolves) {
  using T = TypeParam;
  using Cap = typename T::Cap;
  std::mt19937_64 rng(77);
  for (int round = 0; round < 40; ++round) {
    Energy e = random_energy(rng, 8, 6, 10, 0.0);
    auto s = make_serial<T>(e);
    s->solve();
    const auto first = labels_of(*s);
    s->solve();
    EXPECT_EQ(labels_of(*s), first);
    const Energy more = random_energy(rng, 8, 4, 6, 0.0);
    for (const auto& u : more.unary) s->add_unary_term(u.i, Cap(u.e0), Cap(u.e1));
    for (const auto& p : more.pairs) {
      s->add_pairwise_term(p.i, p.j, Cap(p.e00), Cap(p.e01), Cap(p.e10), Cap(p.e11));
    }
    e.unary.insert(e.unary.end(), more.unary.begin(), more.unary.end());
    e.pairs.insert(e.pairs.end(), more.pairs.begin(), more.pairs.end());
    s->solve();
    EXPECT_EQ(s->check_invariants(true), "");
    EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * e.brute_force_min());
    EXPECT_EQ(as_int(s->compute_twice_energy()), 2 * e.eval_labels(labels_of(*s)));
  }
}

// dual_shift keeps ahead of the node count and moves the heads of non-submodular arcs with it.
TYPED_TEST_P(SerialTyped, DualShiftGrowth) {
  using T = TypeParam;
  using Cap = typename T::Cap;
  using Access = typename T::Access;
  typename T::Serial s(0, 0, true);
  EXPECT_EQ(s.add_node(0), 0u);
  EXPECT_EQ(s.add_node(10), 0u);
  EXPECT_EQ(Access::dual_shift(s), 10u);
  s.add_pairwise_term(0, 1, Cap(1), Cap(0), Cap(0), Cap(1));
  EXPECT_EQ(value(Access::arcs(s)[0].head), 11u);
  EXPECT_EQ(s.add_node(5), 10u);
  EXPECT_EQ(value(Access::arcs(s)[0].head), 16u);
  EXPECT_EQ(value(Access::arcs(s)[1].head), 0u);
  EXPECT_EQ(Access::dual_shift(s), 15u);

  typename T::Serial r(100, 0, false);
  r.add_node(10);
  EXPECT_EQ(Access::dual_shift(r), 100u);
  // The mirrors start at dual_shift; the nodes between stay unused defaults.
  r.add_pairwise_term(0, 1, Cap(6), Cap(1), Cap(2), Cap(5));
  r.solve();
  EXPECT_EQ(Access::nodes(r).size(), 110u);
  EXPECT_EQ(value(Access::nodes(r)[50].first_arc), tavik::ArcValues<typename T::ArcIdx>::NO_ARC);
  EXPECT_EQ(r.get_label(0), 0);
  EXPECT_EQ(r.get_label(1), 1);
  EXPECT_EQ(r.get_label(2), -1);  // no term: it and its mirror stay free
}

// Once the mirrored graph exists, changes are refused and change nothing; solve keeps the labels.
TYPED_TEST_P(SerialTyped, RefusalsAfterDoubling) {
  using T = TypeParam;
  using Cap = typename T::Cap;
  Energy e{3, {{2, 0, 3}}, {{0, 1, 1, 0, 0, 1}, {1, 2, 2, 0, 0, 1}}};
  auto s = make_serial<T>(e);
  s->solve();
  const auto labels = labels_of(*s);
  const auto twice = s->compute_twice_energy();
  EXPECT_THROW(s->add_node(1), tavik::StateError);
  EXPECT_THROW(s->add_unary_term(0, Cap(1), Cap(2)), tavik::StateError);
  EXPECT_THROW(s->add_pairwise_term(0, 1, Cap(1), Cap(2), Cap(3), Cap(4)), tavik::StateError);
  s->solve();
  EXPECT_EQ(s->num_nodes(), 3u);
  EXPECT_EQ(labels_of(*s), labels);
  EXPECT_EQ(s->compute_twice_energy(), twice);
  // A solve before doubling stays repeatable.
  auto sub = make_serial<T>(Energy{2, {{0, 0, 2}}, {{0, 1, 0, 1, 1, 0}}});
  sub->solve();
  EXPECT_NO_THROW(sub->add_node(1));
}

// Node indices at or above the primal count are refused before anything changes, also once the
// node array holds the mirrors.
TYPED_TEST_P(SerialTyped, NodeIndexChecks) {
  using T = TypeParam;
  using Cap = typename T::Cap;
  typename T::Serial s(0, 0, true);
  s.add_node(2);
  const auto twice = s.compute_twice_energy();
  EXPECT_THROW(s.get_label(2), std::out_of_range);
  EXPECT_THROW(s.add_unary_term(2, Cap(1), Cap(0)), std::out_of_range);
  EXPECT_THROW(s.add_pairwise_term(0, 2, Cap(1), Cap(0), Cap(0), Cap(1)), std::out_of_range);
  EXPECT_THROW(s.add_pairwise_term(5, 0, Cap(1), Cap(0), Cap(0), Cap(1)), std::out_of_range);
  EXPECT_EQ(s.compute_twice_energy(), twice);
  s.add_pairwise_term(0, 1, Cap(1), Cap(0), Cap(0), Cap(1));
  s.solve();
  EXPECT_THROW(s.get_label(2), std::out_of_range);
  EXPECT_THROW(s.get_label(3), std::out_of_range);
  EXPECT_EQ(s.get_label(1), -1);
}

REGISTER_TYPED_TEST_SUITE_P(SerialTyped, RandomEnergiesAgainstBruteForce, WorkedExamples,
                            IncrementalSubmodularSolves, DualShiftGrowth, RefusalsAfterDoubling,
                            NodeIndexChecks);

}  // namespace tavik_test
