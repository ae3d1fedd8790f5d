// Serial solver against Boost.Graph's two-tree max-flow on the same submodular grid energies:
// build time, solve time, peak heap per node, and the minimum each finds. Every measurement runs
// in a child process of its own. Also times a
// non-submodular variant (10% of the pairwise terms prefer different labels).
//
//   bench_serial [--quick] [--dump DIR]
// --quick uses small grids; --dump writes the energies' arrays for the Python benchmark.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "alloc_counter.hpp"
#include "child_process.hpp"
#include "grid_energy.hpp"
#include "qpbo.hpp"
#include "reference_maxflow.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavik_bench::GridEnergy;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Run {
  double build = 0, solve = 0;
  double bytes_per_node = 0;
  std::int64_t minimum = 0;
  double unlabelled = 0;
};

template <class Solver>
void add_terms(Solver& s, const GridEnergy& e) {
  s.add_node(e.num_nodes);
  for (std::size_t k = 0; k < e.ui.size(); ++k) s.add_unary_term(e.ui[k], e.u0[k], e.u1[k]);
  for (std::size_t k = 0; k < e.num_pairs(); ++k) {
    s.add_pairwise_term(e.pi[k], e.pj[k], e.p00[k], e.p01[k], e.p10[k], e.p11[k]);
  }
}

Run run_tavik(const GridEnergy& e, bool expect_nonsubmodular) {
  Run r;
  const std::size_t base = tavik_bench::reset_peak();
  auto t0 = Clock::now();
  tavik::Qpbo<std::int32_t, std::uint32_t, std::uint32_t> s(e.num_nodes, e.num_pairs(),
                                                            expect_nonsubmodular);
  add_terms(s, e);
  r.build = seconds_since(t0);
  t0 = Clock::now();
  s.solve();
  r.solve = seconds_since(t0);
  r.bytes_per_node = double(tavik_bench::peak_bytes() - base) / double(e.num_nodes);
  r.minimum = s.compute_twice_energy() / 2;
  std::size_t unlabelled = 0;
  for (std::uint64_t v = 0; v < e.num_nodes; ++v) unlabelled += s.get_label(v) == -1;
  r.unlabelled = double(unlabelled) / double(e.num_nodes);
  return r;
}

Run run_boost(const GridEnergy& e) {
  Run r;
  const std::size_t base = tavik_bench::reset_peak();
  auto t0 = Clock::now();
  {
    tavik_reference::BoostMinCut g(e.num_nodes);
    for (std::size_t k = 0; k < e.ui.size(); ++k) g.add_unary(e.ui[k], e.u0[k], e.u1[k]);
    for (std::size_t k = 0; k < e.num_pairs(); ++k) {
      g.add_pairwise(e.pi[k], e.pj[k], e.p00[k], e.p01[k], e.p10[k], e.p11[k]);
    }
    g.finish();
    r.build = seconds_since(t0);
    t0 = Clock::now();
    r.minimum = g.minimum();
    r.solve = seconds_since(t0);
  }
  r.bytes_per_node = double(tavik_bench::peak_bytes() - base) / double(e.num_nodes);
  return r;
}

void compare(const GridEnergy& e, const std::string& dump_dir) {
  const Run t = tavik_bench::in_child([&] { return run_tavik(e, false); });
  if (!dump_dir.empty()) {
    // The native figures beside the dumped arrays, for the Python benchmark.
    const std::string path = dump_dir + "/" + e.name + ".native";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "%.6f %.6f %lld\n", t.build, t.solve, (long long)t.minimum);
      std::fclose(f);
    }
  }
  const Run b = tavik_bench::in_child([&] { return run_boost(e); });
  std::printf("%-12s %10.3f %10.3f %8.1fx | %10.3f %10.3f %8.1fx | %9.1f %9.1f %6.2f | %s\n",
              e.name.c_str(), t.build, b.build, b.build / t.build, t.solve, b.solve,
              b.solve / t.solve, t.bytes_per_node, b.bytes_per_node,
              t.bytes_per_node / b.bytes_per_node,
              t.minimum == b.minimum ? "same minimum" : "MINIMUM DIFFERS");
  if (t.minimum != b.minimum) {
    std::printf("  tavik %lld, boost %lld\n", (long long)t.minimum, (long long)b.minimum);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string dump_dir;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "--quick")) quick = true;
    if (!std::strcmp(argv[k], "--dump") && k + 1 < argc) dump_dir = argv[++k];
  }
  const std::vector<std::uint64_t> dims2 = quick ? std::vector<std::uint64_t>{256, 256}
                                                 : std::vector<std::uint64_t>{1024, 1024};
  const std::vector<std::uint64_t> dims3 = quick ? std::vector<std::uint64_t>{32, 32, 32}
                                                 : std::vector<std::uint64_t>{128, 128, 128};
  std::printf("Serial solver (Int32/UInt32/UInt32) against Boost.Graph's two-tree max-flow\n");
  std::printf("%-12s %10s %10s %9s | %10s %10s %9s | %9s %9s %6s |\n", "energy", "build s",
              "boost s", "speedup", "solve s", "boost s", "speedup", "B/node", "boost", "ratio");
  for (const auto& dims : {dims2, dims3}) {
    const GridEnergy e = tavik_bench::make_grid_energy(dims, 0.0);
    if (!dump_dir.empty()) tavik_bench::dump(e, dump_dir);
    compare(e, dump_dir);
  }
  std::printf("\nNon-submodular variant: 10%% of the pairwise terms prefer different labels\n");
  std::printf("%-12s %10s %10s %9s %12s\n", "energy", "build s", "solve s", "B/node", "unlabelled");
  for (const auto& dims : {dims2, dims3}) {
    const GridEnergy e = tavik_bench::make_grid_energy(dims, 0.1);
    const Run t = tavik_bench::in_child([&] { return run_tavik(e, true); });
    std::printf("%-12s %10.3f %10.3f %9.1f %11.2f%%\n", e.name.c_str(), t.build, t.solve,
                t.bytes_per_node, 100.0 * t.unlabelled);
  }
  return 0;
}
