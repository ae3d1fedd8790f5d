// Parallel solver against the serial one on the same grid energies, in one run.
//
//   bench_parallel [--quick] [insertion] [phase1] [solve] [merge]
//
//  insertion  add_pairwise_terms_parallel against one-by-one insertion (3-D, 16 slabs)
//  phase1     phase 1 on blocks with the terms kept inside blocks, against solving each block's
//             energy with the serial solver one after another
//  solve      whole solves, serial against parallel at 1, 2, 4, 8 and all threads: 3-D slabs and
//             cubes, 2-D tiles, 3-D with 5% non-submodular terms; time per phase, peak heap
//  merge      the merge phase's own time for 1,024, 8,192 and 65,536 blocks on one 2-D energy
//  dump DIR   the 3-D energy of `solve` (16 slabs) as arrays in DIR, with the native figures
//             that the Python benchmark compares against (insertion and solve times)
//  scale      the largest 3-D energy of the edge-scale run (--side N, default 400), serial and
//             parallel, with peak heap per node and per arc beside the sizes of the records
// No section named runs them all but scale. --quick shrinks every energy.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "alloc_counter.hpp"
#include "child_process.hpp"
#include "grid_energy.hpp"
#include "parallel_qpbo.hpp"
#include "qpbo.hpp"

namespace tavik {
template <class C, class A, class N>
struct TestAccess<ParallelQpbo<C, A, N>> {
  // Gives the address of the solver's own step times, so read it while the solver is alive. The
  // tables below use index 0 for setup, 1 for phase 1, 2 for segments, 3 for phase 2 and 4 for
  // finish.
  static const double* steps(const ParallelQpbo<C, A, N>& s) { return s.step_seconds_; }
};
}  // namespace tavik

namespace {

using Clock = std::chrono::steady_clock;
using tavik_bench::GridEnergy;
using Serial = tavik::Qpbo<std::int32_t, std::uint32_t, std::uint32_t>;
using Parallel = tavik::ParallelQpbo<std::int32_t, std::uint32_t, std::uint32_t>;
using Access = tavik::TestAccess<Parallel>;

// Both ends come from the steady clock, so an adjustment of the system time during a run cannot
// distort the result.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Set by main while it reads the arguments, before a section picks its grid sizes from it.
bool quick = false;
// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps thread counts
// and the phase 1 target above zero.
const std::uint32_t kCores = std::max(1u, std::thread::hardware_concurrency());

// The set sorts the counts and drops duplicates: 8 cores give 1, 2, 4, 8, while 6 cores give 1, 2,
// 4, 6, 8, where the last row runs more threads than cores.
std::vector<std::uint32_t> thread_counts() {
  std::set<std::uint32_t> t{1, 2, 4, 8, kCores};
  return {t.begin(), t.end()};
}

// Block of every node: slabs along the last axis, or a grid of equal boxes.
std::vector<std::uint16_t> slabs(const std::vector<std::uint64_t>& dims, std::uint64_t count) {
  // Nodes in one layer of the last axis. Axis 0 varies fastest in a node's index, so v / plane is
  // the layer that v lies in.
  std::uint64_t plane = 1;
  for (std::size_t k = 0; k + 1 < dims.size(); ++k) plane *= dims[k];
  const std::uint64_t depth = dims.back();
  std::vector<std::uint16_t> block(plane * depth);
  // Multiplying before dividing spreads an uneven split: 10 layers in 4 slabs get ids
  // 0,0,0,1,1,2,2,2,3,3. Ids do not decrease as v grows, so a slab's nodes are contiguous, which
  // bench_phase1 depends on.
  for (std::uint64_t v = 0; v < block.size(); ++v) block[v] = std::uint16_t((v / plane) * count / depth);
  return block;
}

// Peels the coordinates off the index, fastest axis first, and combines the box number on each
// axis as digits in base per_axis. On a 4096 x 4096 grid with 8 boxes per axis, the node at (1000,
// 3000) has box numbers 1 and 5, so its id is 1 + 5 * 8 = 41.
std::vector<std::uint16_t> boxes(const std::vector<std::uint64_t>& dims, std::uint64_t per_axis) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<std::uint16_t> block(n);
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t rest = v, id = 0, scale = 1;
    for (auto d : dims) {
      id += ((rest % d) * per_axis / d) * scale;
      scale *= per_axis;
      rest /= d;
    }
    // Ids must fit in 16 bits. With 256 boxes per axis in 2-D the highest is 65,535, which just
    // fits.
    block[v] = std::uint16_t(id);
  }
  return block;
}

// Takes the highest id plus one, not the number of distinct ids, so an unused id below the highest
// still counts. The vector must not be empty, since the result of max_element is dereferenced.
std::uint64_t count_blocks(const std::vector<std::uint16_t>& block) {
  return std::uint64_t(*std::max_element(block.begin(), block.end())) + 1;
}

// Nodes are added block by block in index runs, so node v keeps index v.
template <class S>
void add_nodes(S& s, const std::vector<std::uint16_t>& block) {
  std::uint64_t v = 0;
  while (v < block.size()) {
    // Extends the run while the block stays the same, so one add_node call covers it. A slab is a
    // single run; 256-cubed nodes in 8 cubes give runs of 128, because the block changes halfway
    // along axis 0.
    std::uint64_t end = v;
    while (end < block.size() && block[end] == block[v]) ++end;
    s.add_node(end - v, block[v]);
    v = end;
  }
}

// The energy's pairwise terms, one by one or as one parallel batch.
void add_pairs(Parallel& s, const GridEnergy& e, bool batch) {
  // The batch call reads six parallel arrays, so entry k of each must describe the same term, just
  // as in the loop below.
  if (batch) {
    s.add_pairwise_terms_parallel(e.num_pairs(), e.pi.data(), e.pj.data(), e.p00.data(),
                                  e.p01.data(), e.p10.data(), e.p11.data());
  } else {
    for (std::size_t k = 0; k < e.num_pairs(); ++k) {
      s.add_pairwise_term(e.pi[k], e.pj[k], e.p00[k], e.p01[k], e.p10[k], e.p11[k]);
    }
  }
}

// Nodes go in before the terms that refer to them by index, and the thread count is set before the
// terms so that a batch insertion already runs with it. The caller owns the solver and can read
// its step times after solving.
std::unique_ptr<Parallel> build_parallel(const GridEnergy& e, const std::vector<std::uint16_t>& block,
                                         std::uint32_t threads, bool batch, bool nonsub) {
  auto s = std::make_unique<Parallel>(e.num_nodes, e.num_pairs(), nonsub, count_blocks(block));
  s->set_num_threads(threads);
  add_nodes(*s, block);
  for (std::size_t k = 0; k < e.ui.size(); ++k) s->add_unary_term(e.ui[k], e.u0[k], e.u1[k]);
  add_pairs(*s, e, batch);
  return s;
}

// The time to insert the energy's pairwise terms into a solver with the given blocks.
double time_insertion(const GridEnergy& e, const std::vector<std::uint16_t>& block,
                      std::uint32_t threads, bool batch) {
  Parallel s(e.num_nodes, e.num_pairs(), false, count_blocks(block));
  s.set_num_threads(threads);
  add_nodes(s, block);
  // Construction and the nodes stay outside the clock, and unary terms are left out altogether.
  // The elapsed time is computed before the solver is destroyed, so freeing it is not counted
  // either.
  const auto t0 = Clock::now();
  add_pairs(s, e, batch);
  return seconds_since(t0);
}

// Besides the figures it prints, solve_table takes the labels and the doubled energy from here as
// the reference for its parallel runs.
struct SerialRun {
  double solve = 0, bytes_per_node = 0;
  std::vector<int> labels;
  std::int64_t twice = 0;
};

SerialRun run_serial(const GridEnergy& e, bool nonsub) {
  SerialRun r;
  // The energy's arrays are already on the heap. Taking the use before the solver exists lets the
  // subtraction below leave them out.
  const std::size_t base = tavik_bench::reset_peak();
  Serial s(e.num_nodes, e.num_pairs(), nonsub);
  s.add_node(e.num_nodes);
  for (std::size_t k = 0; k < e.ui.size(); ++k) s.add_unary_term(e.ui[k], e.u0[k], e.u1[k]);
  for (std::size_t k = 0; k < e.num_pairs(); ++k) {
    s.add_pairwise_term(e.pi[k], e.pj[k], e.p00[k], e.p01[k], e.p10[k], e.p11[k]);
  }
  const auto t0 = Clock::now();
  s.solve();
  r.solve = seconds_since(t0);
  // Read before the labels are allocated, so that the benchmark's own result vector cannot raise
  // the solver's peak.
  r.bytes_per_node = double(tavik_bench::peak_bytes() - base) / double(e.num_nodes);
  r.labels.resize(e.num_nodes);
  for (std::uint64_t v = 0; v < e.num_nodes; ++v) r.labels[v] = s.get_label(v);
  r.twice = s.compute_twice_energy();
  return r;
}

// ---- insertion ----

void bench_insertion() {
  const std::vector<std::uint64_t> dims = quick ? std::vector<std::uint64_t>{48, 48, 48}
                                                : std::vector<std::uint64_t>{128, 128, 128};
  const GridEnergy e = tavik_bench::make_grid_energy(dims, 0.0);
  const auto block = slabs(dims, 16);
  std::printf("\n== Pairwise-term insertion, %s, 16 slabs, %zu terms ==\n", e.name.c_str(), e.num_pairs());
  // The baseline for the whole table is one-by-one insertion, not the batch on one thread. The
  // batch row for 1 thread therefore shows what batching alone gains or costs.
  const double one_by_one = time_insertion(e, block, 1, false);
  std::printf("%-10s %10s %9s\n", "threads", "seconds", "speedup");
  std::printf("%-10s %10.3f %9s\n", "one-by-one", one_by_one, "1.00x");
  for (std::uint32_t t : thread_counts()) {
    const double s = time_insertion(e, block, t, true);
    std::printf("%-10u %10.3f %8.2fx\n", t, s, one_by_one / s);
  }
}

// ---- phase 1 ----

void bench_phase1() {
  const std::vector<std::uint64_t> dims = quick ? std::vector<std::uint64_t>{64, 64, 64}
                                                : std::vector<std::uint64_t>{128, 128, 128};
  const GridEnergy full = tavik_bench::make_grid_energy(dims, 0.0);
  std::printf("\n== Phase 1, %s, terms kept inside blocks, %u threads ==\n", full.name.c_str(), kCores);
  std::printf("%-8s %12s %12s %9s %9s\n", "blocks", "serial s", "phase 1 s", "speedup", "target");
  for (std::uint64_t count : {8, 16, 64}) {
    const auto block = slabs(dims, count);
    GridEnergy inner = full;
    inner.pi.clear(); inner.pj.clear(); inner.p00.clear(); inner.p01.clear(); inner.p10.clear(); inner.p11.clear();
    for (std::size_t k = 0; k < full.num_pairs(); ++k) {
      // Dropping the terms that cross slabs makes the blocks independent, so solving them
      // separately is a fair serial counterpart to phase 1.
      if (block[full.pi[k]] != block[full.pj[k]]) continue;
      inner.pi.push_back(full.pi[k]); inner.pj.push_back(full.pj[k]);
      inner.p00.push_back(full.p00[k]); inner.p01.push_back(full.p01[k]);
      inner.p10.push_back(full.p10[k]); inner.p11.push_back(full.p11[k]);
    }
    // Serial reference: each block's energy in a solver of its own, solved one after another.
    std::vector<std::unique_ptr<Serial>> parts(count);
    // Counts go in one place late, so the running sum turns them into start indices: block sizes
    // 3, 2, 3 give 0, 3, 2, 3 and then 0, 3, 5, 8. Block b owns the nodes from first[b] up to, but
    // not including, first[b + 1].
    std::vector<std::uint64_t> first(count + 1, 0);
    for (std::uint64_t v = 0; v < block.size(); ++v) ++first[block[v] + 1];
    for (std::uint64_t b = 0; b < count; ++b) first[b + 1] += first[b];
    for (std::uint64_t b = 0; b < count; ++b) {
      // The slab counts used here divide the depth evenly, so an equal share of the pairs, plus 16
      // to spare, suits each part.
      parts[b] = std::make_unique<Serial>(first[b + 1] - first[b], inner.num_pairs() / count + 16, false);
      parts[b]->add_node(first[b + 1] - first[b]);
    }
    for (std::size_t k = 0; k < inner.ui.size(); ++k) {
      const auto b = block[inner.ui[k]];
      parts[b]->add_unary_term(inner.ui[k] - first[b], inner.u0[k], inner.u1[k]);
    }
    for (std::size_t k = 0; k < inner.num_pairs(); ++k) {
      const auto b = block[inner.pi[k]];
      // Subtracting the block's start turns a global index into one local to its solver. The same
      // start serves both ends because the filter above kept only pairs within one block.
      parts[b]->add_pairwise_term(inner.pi[k] - first[b], inner.pj[k] - first[b], inner.p00[k],
                                  inner.p01[k], inner.p10[k], inner.p11[k]);
    }
    // The clock covers the solve calls alone; building the parts is excluded, to match the phase 1
    // figure, which is a single step of the parallel solve.
    auto t0 = Clock::now();
    for (auto& p : parts) p->solve();
    const double serial = seconds_since(t0);
    // Frees the serial solvers before the parallel one is built, so that both do not occupy memory
    // together.
    parts.clear();

    auto s = build_parallel(inner, block, kCores, true, false);
    s->solve();
    const double phase1 = Access::steps(*s)[1];
    // The target is 70% efficiency on as many threads as can be busy at once: 8 blocks on 16 cores
    // give 0.7 * 8 = 5.6x.
    const double target = 0.7 * double(std::min<std::uint64_t>(count, kCores));
    std::printf("%-8llu %12.3f %12.3f %8.2fx %8.2fx\n", (unsigned long long)count, serial, phase1,
                serial / phase1, target);
  }
}

// ---- whole solves ----

void solve_table(const GridEnergy& e, bool nonsub,
                 const std::vector<std::pair<std::string, std::vector<std::uint16_t>>>& layouts) {
  // Solved once and reused as the reference for every layout and thread count in the table.
  const SerialRun serial = run_serial(e, nonsub);
  std::printf("\n== %s%s: %llu nodes, %zu terms; serial solve %.3f s, %.1f B/node ==\n",
              e.name.c_str(), nonsub ? ", 5% non-submodular" : "",
              (unsigned long long)e.num_nodes, e.num_pairs(), serial.solve, serial.bytes_per_node);
  std::printf("%-10s %7s %8s %8s %8s %8s %8s %9s %9s %8s  %s\n", "blocks", "threads", "setup",
              "phase 1", "segments", "phase 2", "finish", "solve s", "speedup", "B/node", "labels");
  for (const auto& [name, block] : layouts) {
    for (std::uint32_t t : thread_counts()) {
      // Taken anew for each row. The previous row's solver is gone by now, and the energy, layouts
      // and serial labels are part of the base, so they cancel out.
      const std::size_t base = tavik_bench::reset_peak();
      auto s = build_parallel(e, block, t, true, nonsub);
      const auto t0 = Clock::now();
      s->solve();
      const double total = seconds_since(t0);
      const double bytes = double(tavik_bench::peak_bytes() - base) / double(e.num_nodes);
      // Compares the energies first. The label loop is skipped if they differ and stops at the
      // first label that does not match.
      bool same = s->compute_twice_energy() == serial.twice;
      for (std::uint64_t v = 0; same && v < e.num_nodes; ++v) same = s->get_label(v) == serial.labels[v];
      const double* st = Access::steps(*s);
      std::printf("%-10s %7u %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f %8.2fx %8.1f  %s\n", name.c_str(), t,
                  st[0], st[1], st[2], st[3], st[4], total, serial.solve / total, bytes,
                  same ? "same as serial" : "DIFFER FROM SERIAL");
    }
  }
}

void bench_solve() {
  const std::vector<std::uint64_t> d3 = quick ? std::vector<std::uint64_t>{64, 64, 64}
                                              : std::vector<std::uint64_t>{256, 256, 256};
  const std::vector<std::uint64_t> d2 = quick ? std::vector<std::uint64_t>{512, 512}
                                              : std::vector<std::uint64_t>{4096, 4096};
  {
    // The inner scopes release one energy before the next is made, so the large grids are not held
    // side by side.
    const GridEnergy e = tavik_bench::make_grid_energy(d3, 0.0);
    // The second argument of boxes counts per axis: 2 gives 2 * 2 * 2 = 8 cubes and 4 gives 64,
    // while 8 on a 2-D grid gives 64 tiles.
    solve_table(e, false, {{"8 slabs", slabs(d3, 8)}, {"16 slabs", slabs(d3, 16)},
                           {"64 slabs", slabs(d3, 64)}, {"8 cubes", boxes(d3, 2)},
                           {"64 cubes", boxes(d3, 4)}});
  }
  {
    const GridEnergy e = tavik_bench::make_grid_energy(d2, 0.0);
    solve_table(e, false, {{"16 slabs", slabs(d2, 16)}, {"64 tiles", boxes(d2, 8)}});
  }
  {
    const GridEnergy e = tavik_bench::make_grid_energy(d3, 0.05);
    // The generator's share of non-submodular terms and this flag belong together: a share above
    // zero goes with true, so that both solvers are constructed for such terms.
    solve_table(e, true, {{"16 slabs", slabs(d3, 16)}, {"64 cubes", boxes(d3, 4)}});
  }
}

// ---- merge phase ----

void bench_merge() {
  const std::vector<std::uint64_t> d2 = quick ? std::vector<std::uint64_t>{512, 512}
                                              : std::vector<std::uint64_t>{2048, 2048};
  const GridEnergy e = tavik_bench::make_grid_energy(d2, 0.0);
  std::printf("\n== Merge phase on %s ==\n", e.name.c_str());
  std::printf("%-8s %8s %10s %10s %10s\n", "blocks", "threads", "phase 1 s", "phase 2 s", "vs 1,024");
  for (std::uint32_t threads : {1u, kCores}) {
    double base = 0;
    // The squares are 1,024, 8,281 and 65,536 blocks, so the middle row prints 8,281. The last is
    // the most that 16-bit block ids can number.
    for (std::uint64_t per_axis : {32, 91, 256}) {
      const auto block = boxes(d2, per_axis);
      auto s = build_parallel(e, block, threads, true, false);
      s->solve();
      const double merge = Access::steps(*s)[3];
      // Zero means not yet set. The first layout, with 1,024 blocks, becomes the reference for its
      // thread count, and base starts again at zero for the next.
      if (base == 0) base = merge;
      std::printf("%-8llu %8u %10.3f %10.3f %9.2fx\n", (unsigned long long)count_blocks(block),
                  threads, Access::steps(*s)[1], merge, merge / base);
    }
  }
}

// ---- figures for the Python benchmark ----

void dump_for_python(const std::string& dir) {
  const std::vector<std::uint64_t> dims = quick ? std::vector<std::uint64_t>{64, 64, 64}
                                                : std::vector<std::uint64_t>{256, 256, 256};
  const GridEnergy e = tavik_bench::make_grid_energy(dims, 0.0);
  tavik_bench::dump(e, dir);
  const auto block = slabs(dims, 16);
  const std::string path = dir + "/" + e.name + ".parallel";
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::runtime_error("cannot write " + path);
  // Each figure is the best of a few runs, as the Python benchmark takes its own.
  const int runs = quick ? 1 : 3;
  const auto best = [&](auto&& run) {
    // A separate process for each run keeps the heap left by one from influencing the next.
    double seconds = tavik_bench::in_child(run);
    for (int r = 1; r < runs; ++r) seconds = std::min(seconds, tavik_bench::in_child(run));
    return seconds;
  };
  const auto insertion = [&](std::uint32_t threads, bool batch) {
    return best([&] { return time_insertion(e, block, threads, batch); });
  };
  // The number after the name is the thread count, with 0 reserved for the non-parallel reference:
  // one-by-one insertion here, the serial solver in the solve lines.
  std::fprintf(out, "insert 0 %.6f\n", insertion(1, false));
  for (std::uint32_t t : thread_counts()) std::fprintf(out, "insert %u %.6f\n", t, insertion(t, true));
  // Just the solve time leaves the child; the labels that run_serial also collects stay behind in
  // it.
  std::fprintf(out, "solve 0 %.6f\n", best([&] { return run_serial(e, false).solve; }));
  for (std::uint32_t t : thread_counts()) {
    // The solver is rebuilt inside the child for each run, outside the clock, so a repeat does not
    // start from a solved state.
    std::fprintf(out, "solve %u %.6f\n", t, best([&] {
      auto s = build_parallel(e, block, t, true, false);
      const auto t0 = Clock::now();
      s->solve();
      return seconds_since(t0);
    }));
  }
  std::fclose(out);
}

// ---- edge scale ----

struct ScaleRun {
  // Plain numbers without containers, since the memory a container owns would belong to the child
  // process that filled it.
  double build, solve, peak_bytes;
  std::int64_t twice;
};

void bench_scale(std::uint64_t side) {
  const std::vector<std::uint64_t> dims{side, side, side};
  const GridEnergy e = tavik_bench::make_grid_energy(dims, 0.0);
  // Each pairwise term counts as two arcs, one per direction.
  const double n = double(e.num_nodes), arcs = 2.0 * double(e.num_pairs());
  std::printf("\n== Edge scale: %s, %.0f nodes, %.0f arcs ==\n", e.name.c_str(), n, arcs);
  // Each solver is built and solved in a child of its own, so its memory is gone before the other
  // starts and the two peaks stay separate.
  const ScaleRun serial = tavik_bench::in_child([&] {
    const std::size_t base = tavik_bench::reset_peak();
    auto t0 = Clock::now();
    Serial s(e.num_nodes, e.num_pairs(), false);
    s.add_node(e.num_nodes);
    for (std::size_t k = 0; k < e.ui.size(); ++k) s.add_unary_term(e.ui[k], e.u0[k], e.u1[k]);
    for (std::size_t k = 0; k < e.num_pairs(); ++k) {
      s.add_pairwise_term(e.pi[k], e.pj[k], e.p00[k], e.p01[k], e.p10[k], e.p11[k]);
    }
    const double build = seconds_since(t0);
    t0 = Clock::now();
    s.solve();
    // Braced initializers are evaluated left to right, so the solve time and then the peak are
    // read before the energy is computed. Reordering the fields of ScaleRun would change what is
    // measured.
    return ScaleRun{build, seconds_since(t0), double(tavik_bench::peak_bytes() - base),
                    s.compute_twice_energy()};
  });
  const auto block = slabs(dims, 16);
  const ScaleRun parallel = tavik_bench::in_child([&] {
    const std::size_t base = tavik_bench::reset_peak();
    auto t0 = Clock::now();
    auto s = build_parallel(e, block, kCores, true, false);
    const double build = seconds_since(t0);
    t0 = Clock::now();
    s->solve();
    return ScaleRun{build, seconds_since(t0), double(tavik_bench::peak_bytes() - base),
                    s->compute_twice_energy()};
  });
  // What the records and per-node and per-arc arrays take: Node and Arc, and for the parallel
  // solver also the block of every node, the node-list and arc-list links.
  const double node = sizeof(tavik::Node<std::int32_t, std::uint32_t, std::uint32_t>);
  const double arc = sizeof(tavik::Arc<std::int32_t, std::uint32_t, std::uint32_t>);
  const double serial_records = n * node + arcs * arc;
  // Per node, 2 bytes for the 16-bit block id and 4 for a link; per arc, 4 for a link. At side 400
  // the 6 extra bytes on 64,000,000 nodes come to 384,000,000 bytes.
  const double parallel_records = n * (node + 2 + 4) + arcs * (arc + 4);
  std::printf("%-9s %8s %8s %10s %8s %8s %12s %8s\n", "solver", "build s", "solve s", "peak GiB",
              "B/node", "B/arc", "records GiB", "ratio");
  for (const auto& [name, r, records] : {std::tuple{"serial", serial, serial_records},
                                         std::tuple{"parallel", parallel, parallel_records}}) {
    // B/node and B/arc both divide the whole peak, so they are two views of one figure and must
    // not be added. A ratio of 1 means the peak equals the records' size; 1.1 means a tenth more.
    std::printf("%-9s %8.2f %8.2f %10.2f %8.1f %8.1f %12.2f %8.3f\n", name, r.build, r.solve,
                r.peak_bytes / double(1 << 30), r.peak_bytes / n, r.peak_bytes / arcs,
                records / double(1 << 30), r.peak_bytes / records);
  }
  std::printf("Node %.0f B, Arc %.0f B; parallel adds 6 B per node and 4 B per arc. %s\n", node,
              arc, serial.twice == parallel.twice ? "Same minimum." : "MINIMUM DIFFERS.");
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> sections;
  std::uint64_t side = 400;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "--quick")) {
      quick = true;
    } else if (!std::strcmp(argv[k], "--side") && k + 1 < argc) {
      // Advancing k consumes the value, so it is not taken for a section name on the next pass.
      side = std::strtoull(argv[++k], nullptr, 10);
    } else {
      // Any other word lands here, including the directory after dump, which does no harm because
      // main returns once the dump is done.
      sections.insert(argv[k]);
    }
  }
  // An empty set selects the four regular sections. dump and scale are tested on the set directly,
  // so they run only when named.
  const auto want = [&](const char* s) { return sections.empty() || sections.count(s); };
  if (sections.count("dump")) {
    // Goes through the arguments again because the set does not keep their order, and the
    // directory is the word right after dump.
    for (int k = 1; k + 1 < argc; ++k) {
      if (!std::strcmp(argv[k], "dump")) dump_for_python(argv[k + 1]);
    }
    return 0;
  }
  if (sections.count("scale")) {
    // With --quick the side is 64, whatever --side says.
    bench_scale(quick ? 64 : side);
    return 0;
  }
  std::printf("Parallel solver (Int32/UInt32/UInt32), %u hardware threads\n", kCores);
  // The sections run in this fixed order, regardless of their order on the command line.
  if (want("insertion")) bench_insertion();
  if (want("phase1")) bench_phase1();
  if (want("solve")) bench_solve();
  if (want("merge")) bench_merge();
  return 0;
}
