// Serial solver against two other max-flow codes on the same submodular energies: Boost.Graph's
// two-tree max-flow on the textbook graph, and libmaxflow (Debian's libmaxflow-dev, used
// through its documented graph-building interface) on the solver's own split of every term, so
// that it searches the same residual graph. For each: build time, solve time, peak heap per
// node and the minimum it finds, which must agree. The energies are a 2-D and a 3-D synthetic
// grid and, with --image, a two-class segmentation of a photograph. Also times a non-submodular
// variant of the grids (10% of the pairwise terms prefer different labels).
//
//   bench_serial [--quick] [--runs N] [--image FILE.pgm] [--dump DIR]
// --quick uses small grids and one run; times are the best of N runs (3; more for small
// energies), each in a child process of its own; --dump writes the energies' arrays for the
// Python benchmark.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.hpp"
#include "grid_energy.hpp"
#include "malloc_counter.hpp"
#include "qpbo.hpp"
#include "reference_maxflow.hpp"

#ifdef TAVIK_BENCH_MAXFLOW
#define MAXFLOW_INCLUDE_TEMPLATE_IMPLEMENTATION
#include <maxflow.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using tavik_bench::GridEnergy;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Run {
  double build = 0, solve = 0;
  double bytes_per_node = 0;
  std::int64_t minimum = 0;    // the energy of the labels found, or constant + flow
  std::int64_t labelling = 0;  // libmaxflow: the energy of the segments it reports
  double unlabelled = 0;
};

// Times are the best of `runs` runs, each in a fresh child process; the rest is the first run's.
template <class F>
Run best_of(int runs, F&& f) {
  Run best = tavik_bench::in_child(f);
  for (int k = 1; k < runs; ++k) {
    const Run r = tavik_bench::in_child(f);
    best.build = std::min(best.build, r.build);
    best.solve = std::min(best.solve, r.solve);
  }
  return best;
}

double heap_per_node(long long base, const GridEnergy& e) {
  return double(tavik_bench::peak_bytes() - base) / double(e.num_nodes);
}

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
  const long long base = tavik_bench::reset_peak();
  auto t0 = Clock::now();
  tavik::Qpbo<std::int32_t, std::uint32_t, std::uint32_t> s(e.num_nodes, e.num_pairs(),
                                                            expect_nonsubmodular);
  add_terms(s, e);
  r.build = seconds_since(t0);
  t0 = Clock::now();
  s.solve();
  r.solve = seconds_since(t0);
  r.bytes_per_node = heap_per_node(base, e);
  r.minimum = s.compute_twice_energy() / 2;
  std::size_t unlabelled = 0;
  for (std::uint64_t v = 0; v < e.num_nodes; ++v) unlabelled += s.get_label(v) == -1;
  r.unlabelled = double(unlabelled) / double(e.num_nodes);
  return r;
}

Run run_boost(const GridEnergy& e) {
  Run r;
  const long long base = tavik_bench::reset_peak();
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
  r.bytes_per_node = heap_per_node(base, e);
  return r;
}

#ifdef TAVIK_BENCH_MAXFLOW
using MaxflowGraph = maxflow::Graph<std::int32_t, std::int32_t, std::int64_t>;

// The graph a user of libmaxflow builds from the same terms: a unary term's energies as the
// weights of its two terminal edges, a pairwise term as the solver splits it (two arc
// capacities, a terminal share for each end and the constant e00).
Run run_maxflow(const GridEnergy& e) {
  Run r;
  const long long base = tavik_bench::reset_peak();
  auto t0 = Clock::now();
  {
    MaxflowGraph g(int(e.num_nodes), int(e.num_pairs()), [](const char* message) {
      std::fprintf(stderr, "libmaxflow: %s\n", message);
      std::abort();
    });
    g.add_node(int(e.num_nodes));
    for (std::size_t k = 0; k < e.ui.size(); ++k) g.add_tweights(int(e.ui[k]), e.u1[k], e.u0[k]);
    std::int64_t constant = 0;
    for (std::size_t k = 0; k < e.num_pairs(); ++k) {
      const tavik::TermSplit<std::int32_t> split(e.p00[k], e.p01[k], e.p10[k], e.p11[k]);
      if (!split.submodular) throw std::invalid_argument("non-submodular term");
      const int i = int(e.pi[k]), j = int(e.pj[k]);
      g.add_edge(i, j, split.cij, split.cji);
      g.add_tweights(i, split.ci, 0);
      g.add_tweights(j, split.cj, 0);
      constant += e.p00[k];
    }
    r.build = seconds_since(t0);
    t0 = Clock::now();
    r.minimum = constant + g.maxflow();
    r.solve = seconds_since(t0);
    // The sink's side is label 1.
    const auto x = [&](std::uint32_t v) { return g.what_segment(int(v)) == MaxflowGraph::SINK; };
    for (std::size_t k = 0; k < e.ui.size(); ++k) r.labelling += x(e.ui[k]) ? e.u1[k] : e.u0[k];
    for (std::size_t k = 0; k < e.num_pairs(); ++k) {
      const bool xi = x(e.pi[k]), xj = x(e.pj[k]);
      r.labelling += xi ? (xj ? e.p11[k] : e.p10[k]) : (xj ? e.p01[k] : e.p00[k]);
    }
  }
  r.bytes_per_node = heap_per_node(base, e);
  return r;
}
#endif

void print_row(const char* first, const char* engine, const Run& r, const Run* reference) {
  std::printf("%-35s %-11s %8.3f %8.3f %7.1f |", first, engine, r.build, r.solve,
              r.bytes_per_node);
  if (reference) {
    std::printf(" %7.2f %7.2f %7.2f", r.build / reference->build, r.solve / reference->solve,
                r.bytes_per_node / reference->bytes_per_node);
  }
  std::printf("\n");
}

// Returns false when the minima differ. Energies of fewer than 2^20 nodes, whose solves take
// milliseconds, get proportionally more runs (at most 8 times as many).
bool compare(const GridEnergy& e, int runs, const std::string& dump_dir) {
  runs *= int(std::clamp<std::uint64_t>((std::uint64_t(1) << 20) / e.num_nodes, 1, 8));
  const Run t = best_of(runs, [&] { return run_tavik(e, false); });
  if (!dump_dir.empty()) {
    // The native figures beside the dumped arrays, for the Python benchmark.
    const std::string path = dump_dir + "/" + e.name + ".native";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "%.6f %.6f %lld %d\n", t.build, t.solve, (long long)t.minimum, runs);
      std::fclose(f);
    }
  }
  const Run b = best_of(runs, [&] { return run_boost(e); });
  char first[64];
  std::snprintf(first, sizeof first, "%-14s %9llu %10llu", e.name.c_str(),
                (unsigned long long)e.num_nodes, (unsigned long long)e.num_pairs());
  print_row(first, "tavik", t, nullptr);
  print_row("", "boost", b, &t);
  bool same = t.minimum == b.minimum;
#ifdef TAVIK_BENCH_MAXFLOW
  const Run m = best_of(runs, [&] { return run_maxflow(e); });
  print_row("", "libmaxflow", m, &t);
  same = same && t.minimum == m.minimum && m.labelling == m.minimum;
#endif
  if (same) {
    std::printf("%-35s minimum %lld, the same for all; best of %d runs\n", "",
                (long long)t.minimum, runs);
  } else {
    std::printf("%-35s MINIMUM DIFFERS: tavik %lld, boost %lld", "", (long long)t.minimum,
                (long long)b.minimum);
#ifdef TAVIK_BENCH_MAXFLOW
    std::printf(", libmaxflow %lld (its segments %lld)", (long long)m.minimum,
                (long long)m.labelling);
#endif
    std::printf("\n");
  }
  return same;
}

std::string stem(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 3;
  std::string dump_dir, image;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "--quick")) {
      quick = true;
      runs = 1;
    } else if (!std::strcmp(argv[k], "--runs") && k + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++k]));
    } else if (!std::strcmp(argv[k], "--dump") && k + 1 < argc) {
      dump_dir = argv[++k];
    } else if (!std::strcmp(argv[k], "--image") && k + 1 < argc) {
      image = argv[++k];
    } else {
      std::fprintf(stderr,
                   "usage: bench_serial [--quick] [--runs N] [--image FILE.pgm] [--dump DIR]\n");
      return 2;
    }
  }
  const std::vector<std::uint64_t> dims2 = quick ? std::vector<std::uint64_t>{256, 256}
                                                 : std::vector<std::uint64_t>{1024, 1024};
  const std::vector<std::uint64_t> dims3 = quick ? std::vector<std::uint64_t>{32, 32, 32}
                                                 : std::vector<std::uint64_t>{128, 128, 128};
  std::vector<GridEnergy> energies;
  energies.push_back(tavik_bench::make_grid_energy(dims2, 0.0));
  energies.push_back(tavik_bench::make_grid_energy(dims3, 0.0));
  if (!image.empty()) {
    try {
      energies.push_back(tavik_bench::make_photo_energy(image, stem(image)));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench_serial: %s\n", error.what());
      return 1;
    }
  }

  std::printf("Serial solver (Int32/UInt32/UInt32) against Boost.Graph's two-tree max-flow on the\n"
              "textbook graph");
#ifdef TAVIK_BENCH_MAXFLOW
  std::printf(" and libmaxflow on the solver's own split of every term (the same\n"
              "residual graph)");
#endif
  std::printf(". Times in seconds, the best of the runs counted below; B/node: peak\n"
              "heap per node; x: the other's figure over the solver's (above 1: the solver is "
              "faster or smaller).\n");
#ifndef TAVIK_BENCH_MAXFLOW
  std::printf("libmaxflow: not built in (install libmaxflow-dev and reconfigure; make bench "
              "does both).\n");
#endif
  std::printf("\n%-14s %9s %10s %-11s %8s %8s %7s | %7s %7s %7s\n", "energy", "nodes", "terms",
              "engine", "build", "solve", "B/node", "build x", "solve x", "heap x");
  bool all_same = true;
  for (const GridEnergy& e : energies) {
    if (!dump_dir.empty()) tavik_bench::dump(e, dump_dir);
    all_same = compare(e, runs, dump_dir) && all_same;
  }

  std::printf("\nNon-submodular variant: 10%% of the pairwise terms prefer different labels\n");
  std::printf("%-14s %8s %8s %7s %11s\n", "energy", "build", "solve", "B/node", "unlabelled");
  for (const auto& dims : {dims2, dims3}) {
    const GridEnergy e = tavik_bench::make_grid_energy(dims, 0.1);
    const Run t = best_of(runs, [&] { return run_tavik(e, true); });
    std::printf("%-14s %8.3f %8.3f %7.1f %10.2f%%\n", e.name.c_str(), t.build, t.solve,
                t.bytes_per_node, 100.0 * t.unlabelled);
  }
  return all_same ? 0 : 1;
}
