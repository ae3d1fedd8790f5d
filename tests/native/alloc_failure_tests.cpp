// Allocation failures: every operation that allocates is run with its k-th allocation failing,
// for k = 0, 1, 2, ... until it allocates fewer times. A call that failed leaves the solver as
// it was, or (the parallel solver's batch insertion and solve) unusable, or (the serial solve) a
// residual graph of the same energy from which the next solve resumes; it never terminates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

std::atomic<bool> armed{false};
std::atomic<long> allocations_left{0};  // while armed: the allocation at 0 fails

void* allocate(std::size_t n, std::size_t alignment) {
  if (armed.load(std::memory_order_relaxed) && allocations_left.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  if (n == 0) n = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a)); }
// Callers of the non-throwing forms (std::stable_sort's buffer) cope with null themselves: these
// never fail and do not count.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tavik_test {
namespace {

using T = Combo<int32_t, uint32_t, uint32_t>;
using Cap = T::Cap;
using NodeIdx = T::NodeIdx;
using Term = tavik::PairwiseTerm<Cap, NodeIdx>;

constexpr uint64_t kBlocks = 6, kPerBlock = 3, kNodes = kBlocks * kPerBlock;

// Runs call with allocation k failing; true when it failed there.
bool fails_at(long k, const std::function<void()>& call) {
  allocations_left = k;
  armed = true;
  try {
    call();
  } catch (const std::bad_alloc&) {
    armed = false;
    return true;
  } catch (...) {
    armed = false;
    throw;
  }
  armed = false;
  EXPECT_GE(allocations_left.load(), 0) << "allocation " << k << " failed unseen";
  return false;
}

// The energy of the tests, with terms within and across blocks, a third non-submodular.
const Energy& energy() {
  static const Energy e = [] {
    std::mt19937_64 rng(12);
    return random_energy(rng, kNodes, 10, 40, 0.3);
  }();
  return e;
}

// Pairwise terms that the operations add: a third of them join a new block (6) to the others.
std::vector<Term> more_terms() {
  std::mt19937_64 rng(13);
  const Energy e = random_energy(rng, kNodes + 3, 0, 30, 0.4);
  std::vector<Term> terms;
  for (const auto& p : e.pairs) {
    terms.push_back({NodeIdx(p.i), NodeIdx(p.j), Cap(p.e00), Cap(p.e01), Cap(p.e10), Cap(p.e11)});
  }
  return terms;
}

std::unique_ptr<T::Serial> serial() {
  auto s = make_serial<T>(energy(), false);
  s->add_node(3);
  return s;
}

std::unique_ptr<T::Parallel> parallel() {
  std::vector<uint16_t> block(kNodes);
  for (uint64_t v = 0; v < kNodes; ++v) block[v] = uint16_t(v / kPerBlock);
  auto s = make_parallel<T>(energy(), block, 3, false, false);
  s->add_node(3, uint16_t(kBlocks));
  return s;
}

// What a solver holds, seen through a solve: counts, constant, labels and twice energy.
template <class S, class Access>
std::string outcome(S& s) {
  std::string out = std::to_string(Access::nodes(s).size()) + " nodes, " +
                    std::to_string(Access::arcs(s).size()) + " arcs, constant " +
                    std::to_string(Access::const_energy(s)) + ", labels";
  s.solve();
  for (int l : labels_of(s)) out += " " + std::to_string(l);
  return out + ", twice energy " + std::to_string(s.compute_twice_energy());
}

template <class S, class Access, class Op>
void check_operation(const std::string& name, const std::function<std::unique_ptr<S>()>& make,
                     Op op, bool may_break) {
  for (long k = 0;; ++k) {
    SCOPED_TRACE(name + ", allocation " + std::to_string(k) + " failing");
    auto s = make();
    if (!fails_at(k, [&] { op(*s); })) break;
    if (may_break) {
      try {
        s->get_label(0);
      } catch (const tavik::StateError&) {
        continue;  // unusable, and it says so
      }
    }
    auto twin = make();
    EXPECT_EQ((outcome<S, Access>(*s)), (outcome<S, Access>(*twin)));
  }
}

TEST(AllocationFailures, SerialOperationsChangeNothing) {
  using S = T::Serial;
  using A = T::Access;
  const auto terms = more_terms();
  check_operation<S, A>("add_node", serial, [](auto& s) { s.add_node(1000); }, false);
  check_operation<S, A>("add_pairwise_term", serial,
                           [](auto& s) { s.add_pairwise_term(0, kNodes, 1, 0, 0, 1); }, false);
  check_operation<S, A>("add_pairwise_terms", serial, [&](auto& s) {
    s.add_pairwise_terms(terms.size(), [&](uint64_t k) { return terms[k]; });
  }, false);
}

// The residual graph still represents energy e: the twice energy of the zero labelling and of a
// few random ones (set on the primal nodes, then reset to -1) is twice their energy.
void expect_represents(T::Serial& s, const Energy& e, std::mt19937_64& rng) {
  auto& nodes = T::Access::nodes(s);
  std::vector<int> y(e.n, 0);
  for (int round = 0; round < 8; ++round) {
    for (uint64_t v = 0; v < e.n; ++v) nodes[v].set_label(y[v]);
    EXPECT_EQ(s.compute_twice_energy(), 2 * e.eval(y)) << "labelling " << round;
    for (auto& b : y) b = int(rng() & 1);
  }
  for (uint64_t v = 0; v < e.n; ++v) nodes[v].set_label(-1);
}

// Every orphan that a failed max-flow left waits in one of its queues: no tree link was cut
// without its node being recorded.
void expect_orphans_queued(T::Serial& s) {
  const auto& flow = T::Access::flow(s);
  const auto& nodes = T::Access::nodes(s);
  for (std::size_t v = 0; v < nodes.size(); ++v) {
    if (nodes[v].parent_arc != tavik::ArcValues<T::ArcIdx>::PARENT_ORPHAN) continue;
    const auto in = [&](const auto& queue) {
      return std::find(queue.begin(), queue.end(), NodeIdx(v)) != queue.end();
    };
    EXPECT_TRUE(in(flow.orphan_batch) || in(flow.orphans)) << "orphan " << v;
  }
}

// A serial solve whose k-th allocation fails, for every k, over small random energies (half of
// them non-submodular, half without reservations): the failed solve leaves every label -1 and a
// residual graph of the same energy. Solving again, with its own j-th allocation failing for
// j = 0, 1, ... until a solve succeeds, ends with the labels of a solve that never failed, which
// are persistent and, for a submodular energy, minimal.
TEST(AllocationFailures, FailedSerialSolveKeepsTheEnergyAndResumes) {
  std::mt19937_64 rng(31);
  long failures = 0;
  for (int round = 0; round < 600; ++round) {
    const uint64_t n = 3 + round % 8;
    const bool submodular = round % 2 == 0;
    const Energy e = random_energy(rng, n, n, 3 * n, submodular ? 0.0 : 0.4);
    const bool reserve = round % 4 < 2;
    auto twin = make_serial<T>(e, reserve);
    twin->solve();
    const auto expected = labels_of(*twin);
    for (long k = 0;; ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + ", allocation " + std::to_string(k) +
                   " failing");
      auto s = make_serial<T>(e, reserve);
      if (!fails_at(k, [&] { s->solve(); })) {
        EXPECT_EQ(labels_of(*s), expected);
        break;
      }
      ++failures;
      long j = 0;
      do {
        SCOPED_TRACE("then allocation " + std::to_string(j) + " failing");
        EXPECT_EQ(labels_of(*s), std::vector<int>(n, -1));
        expect_orphans_queued(*s);
        expect_represents(*s, e, rng);
      } while (fails_at(j++, [&] { s->solve(); }));
      const auto labels = labels_of(*s);
      EXPECT_EQ(s->check_invariants(true), "");
      EXPECT_EQ(labels, expected);
      EXPECT_TRUE(e.persistent(labels));
      EXPECT_EQ(s->compute_twice_energy(), 2 * e.eval_labels(labels));
      if (submodular) {
        EXPECT_EQ(s->compute_twice_energy(), 2 * e.brute_force_min());
      }
    }
  }
  EXPECT_GT(failures, 1200) << failures;
}

TEST(AllocationFailures, ParallelOperationsChangeNothingOrBreak) {
  using S = T::Parallel;
  using A = T::PAccess;
  const auto terms = more_terms();
  check_operation<S, A>("add_node", parallel, [](auto& s) { s.add_node(1000, 9); }, false);
  check_operation<S, A>("add_pairwise_term", parallel,
                           [](auto& s) { s.add_pairwise_term(0, kNodes, 9, 0, 0, 1); }, false);
  check_operation<S, A>("add_pairwise_terms", parallel, [&](auto& s) {
    s.add_pairwise_terms(terms.size(), [&](uint64_t k) { return terms[k]; });
  }, false);
  std::vector<NodeIdx> i, j;
  std::vector<Cap> e00, e01, e10, e11;
  for (const auto& t : terms) {
    i.push_back(t.i);
    j.push_back(t.j);
    e00.push_back(t.e00);
    e01.push_back(t.e01);
    e10.push_back(t.e10);
    e11.push_back(t.e11);
  }
  check_operation<S, A>("add_pairwise_terms_parallel", parallel, [&](auto& s) {
    s.add_pairwise_terms_parallel(i.size(), i.data(), j.data(), e00.data(), e01.data(),
                                  e10.data(), e11.data());
  }, true);
  check_operation<S, A>("solve", parallel, [](auto& s) { s.solve(); }, true);
  // Batches whose new block pairs fill a hash table up to its load threshold, followed by a term
  // on a pair that the table holds already: no insert of the batch may grow the table.
  for (uint64_t fresh = 1; fresh <= 20; ++fresh) {
    std::vector<Term> batch;
    for (uint64_t b = 1; b <= fresh; ++b) batch.push_back({0, NodeIdx(b), 0, 1, 1, 0});
    batch.push_back({1, 0, 0, 1, 1, 0});
    const auto star = [] {
      auto s = std::make_unique<S>(0, 0, true, 0);
      for (uint16_t b = 0; b <= 20; ++b) s->add_node(1, b);
      return s;
    };
    check_operation<S, A>("add_pairwise_terms, " + std::to_string(fresh) + " new pairs", star,
                          [&](auto& s) {
                            s.add_pairwise_terms(batch.size(), [&](uint64_t k) { return batch[k]; });
                          }, false);
  }
}

}  // namespace
}  // namespace tavik_test
