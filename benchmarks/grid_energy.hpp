// Synthetic segmentation energies for the benchmarks: a noisy image of discs (2-D) or balls
// (3-D), a squared-difference data term and a contrast-weighted smoothness term on the 4- or
// 6-neighbourhood. Everything derives from a fixed seed through splitmix64, so every run and
// every program that loads a dump sees the same energy.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavik_bench {

inline std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Terms as flat arrays, the layout the Python binding's array methods take.
struct GridEnergy {
  std::string name;
  std::uint64_t num_nodes = 0;
  std::vector<std::uint32_t> ui;  // unary: node, e0, e1
  std::vector<std::int32_t> u0, u1;
  std::vector<std::uint32_t> pi, pj;  // pairwise: nodes, e00, e01, e10, e11
  std::vector<std::int32_t> p00, p01, p10, p11;

  std::size_t num_pairs() const { return pi.size(); }
};

// dims = {w, h} or {w, h, d}. nonsubmodular_share of the pairwise terms prefer different labels.
inline GridEnergy make_grid_energy(std::vector<std::uint64_t> dims, double nonsubmodular_share,
                                   std::uint64_t seed = 7) {
  const bool three_d = dims.size() == 3;
  const std::uint64_t w = dims[0], h = dims[1], d = three_d ? dims[2] : 1;
  GridEnergy e;
  e.num_nodes = w * h * d;
  e.name = std::to_string(w) + "x" + std::to_string(h) + (three_d ? "x" + std::to_string(d) : "");
  // Objects: 12 discs or balls with radii of 8% to 20% of the smallest side.
  struct Ball { double x, y, z, r; };
  std::vector<Ball> balls;
  const double side = double(std::min(w, std::min(h, three_d ? d : h)));
  for (int k = 0; k < 12; ++k) {
    const auto r = [&](int c) { return double(splitmix64(seed * 1000 + k * 4 + c) % 10000) / 10000.0; };
    balls.push_back({r(0) * w, r(1) * h, three_d ? r(2) * d : 0.0, side * (0.08 + 0.12 * r(3))});
  }
  std::vector<std::uint8_t> intensity(e.num_nodes);
  for (std::uint64_t z = 0; z < d; ++z)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint64_t v = (z * h + y) * w + x;
        bool inside = false;
        for (const auto& b : balls) {
          const double dx = x - b.x, dy = y - b.y, dz = z - b.z;
          inside |= dx * dx + dy * dy + dz * dz < b.r * b.r;
        }
        const std::uint64_t noise = splitmix64(seed ^ (v * 0x2545F4914F6CDD1Dull));
        int value = (inside ? 160 : 96) + int(noise % 61) + int((noise >> 8) % 61) - 60;
        intensity[v] = std::uint8_t(std::min(255, std::max(0, value)));
      }
  e.ui.reserve(e.num_nodes);
  e.u0.reserve(e.num_nodes);
  e.u1.reserve(e.num_nodes);
  for (std::uint64_t v = 0; v < e.num_nodes; ++v) {
    const int i = intensity[v];
    e.ui.push_back(std::uint32_t(v));
    e.u0.push_back((i - 96) * (i - 96) / 32);
    e.u1.push_back((i - 160) * (i - 160) / 32);
  }
  const std::uint64_t pairs = three_d ? 3 * e.num_nodes : 2 * e.num_nodes;
  for (auto* a : {&e.pi, &e.pj}) a->reserve(pairs);
  for (auto* a : {&e.p00, &e.p01, &e.p10, &e.p11}) a->reserve(pairs);
  const auto add_pair = [&](std::uint64_t a, std::uint64_t b) {
    const double diff = double(intensity[a]) - double(intensity[b]);
    const std::int32_t weight = std::int32_t(std::lround(40.0 * std::exp(-diff * diff / (2 * 30.0 * 30.0))));
    const bool flip = nonsubmodular_share > 0 &&
                      double(splitmix64(~(a * 3 + b)) % 1000000) < nonsubmodular_share * 1e6;
    e.pi.push_back(std::uint32_t(a));
    e.pj.push_back(std::uint32_t(b));
    e.p00.push_back(flip ? weight : 0);
    e.p01.push_back(flip ? 0 : weight);
    e.p10.push_back(flip ? 0 : weight);
    e.p11.push_back(flip ? weight : 0);
  };
  for (std::uint64_t z = 0; z < d; ++z)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint64_t v = (z * h + y) * w + x;
        if (x + 1 < w) add_pair(v, v + 1);
        if (y + 1 < h) add_pair(v, v + w);
        if (three_d && z + 1 < d) add_pair(v, v + w * h);
      }
  return e;
}

// Writes the arrays as raw little-endian files <dir>/<name>.<array>.bin for other programs.
inline void dump(const GridEnergy& e, const std::string& dir) {
  const auto write = [&](const char* what, const void* data, std::size_t bytes) {
    const std::string path = dir + "/" + e.name + "." + what + ".bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, bytes, f) != bytes) throw std::runtime_error("cannot write " + path);
    std::fclose(f);
  };
  write("ui", e.ui.data(), e.ui.size() * 4);
  write("u0", e.u0.data(), e.u0.size() * 4);
  write("u1", e.u1.data(), e.u1.size() * 4);
  write("pi", e.pi.data(), e.pi.size() * 4);
  write("pj", e.pj.data(), e.pj.size() * 4);
  write("p00", e.p00.data(), e.p00.size() * 4);
  write("p01", e.p01.data(), e.p01.size() * 4);
  write("p10", e.p10.data(), e.p10.size() * 4);
  write("p11", e.p11.data(), e.p11.size() * 4);
}

}  // namespace tavik_bench
