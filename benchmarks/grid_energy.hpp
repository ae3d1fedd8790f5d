// Segmentation energies for the benchmarks: a squared-difference data term for two classes of
// grey value and a contrast-weighted smoothness term on the 4- or 6-neighbourhood of a 2-D or
// 3-D grid of grey values. The grey values are a noisy synthetic image of discs (2-D) or balls
// (3-D), derived from a fixed seed through splitmix64, or a photograph read from a binary PGM
// file; either way every run and every program that loads a dump sees the same energy.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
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

// The energy of a two-class segmentation of `intensity` (row-major, x fastest) on a grid of
// dims = {w, h} or {w, h, d}: e_c = (i - mean_c)^2 / 32 for class c, and w = 40 exp(-d^2 / 2
// sigma^2) for a change of class between neighbours whose grey values differ by d.
// nonsubmodular_share of the pairwise terms prefer different labels instead.
inline GridEnergy segmentation_energy(std::string name, const std::vector<std::uint64_t>& dims,
                                      const std::vector<std::uint8_t>& intensity, int mean0,
                                      int mean1, double sigma, double nonsubmodular_share) {
  const bool three_d = dims.size() == 3;
  const std::uint64_t w = dims[0], h = dims[1], d = three_d ? dims[2] : 1;
  GridEnergy e;
  e.name = std::move(name);
  e.num_nodes = w * h * d;
  if (intensity.size() != e.num_nodes) throw std::invalid_argument("intensity does not fit dims");
  e.ui.reserve(e.num_nodes);
  e.u0.reserve(e.num_nodes);
  e.u1.reserve(e.num_nodes);
  for (std::uint64_t v = 0; v < e.num_nodes; ++v) {
    const int i = intensity[v];
    e.ui.push_back(std::uint32_t(v));
    e.u0.push_back((i - mean0) * (i - mean0) / 32);
    e.u1.push_back((i - mean1) * (i - mean1) / 32);
  }
  const std::uint64_t pairs = three_d ? 3 * e.num_nodes : 2 * e.num_nodes;
  for (auto* a : {&e.pi, &e.pj}) a->reserve(pairs);
  for (auto* a : {&e.p00, &e.p01, &e.p10, &e.p11}) a->reserve(pairs);
  const auto add_pair = [&](std::uint64_t a, std::uint64_t b) {
    const double diff = double(intensity[a]) - double(intensity[b]);
    const std::int32_t weight = std::int32_t(std::lround(40.0 * std::exp(-diff * diff / (2 * sigma * sigma))));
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

// The synthetic image, dims = {w, h} or {w, h, d}: 12 discs or balls of grey value 160 on 96,
// with noise of up to +-60.
inline GridEnergy make_grid_energy(std::vector<std::uint64_t> dims, double nonsubmodular_share,
                                   std::uint64_t seed = 7) {
  const bool three_d = dims.size() == 3;
  const std::uint64_t w = dims[0], h = dims[1], d = three_d ? dims[2] : 1;
  const std::string name =
      std::to_string(w) + "x" + std::to_string(h) + (three_d ? "x" + std::to_string(d) : "");
  // Objects: radii of 8% to 20% of the smallest side.
  struct Ball { double x, y, z, r; };
  std::vector<Ball> balls;
  const double side = double(std::min(w, std::min(h, three_d ? d : h)));
  for (int k = 0; k < 12; ++k) {
    const auto r = [&](int c) { return double(splitmix64(seed * 1000 + k * 4 + c) % 10000) / 10000.0; };
    balls.push_back({r(0) * w, r(1) * h, three_d ? r(2) * d : 0.0, side * (0.08 + 0.12 * r(3))});
  }
  std::vector<std::uint8_t> intensity(w * h * d);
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
  return segmentation_energy(name, dims, intensity, 96, 160, 30.0, nonsubmodular_share);
}

// Grey values of a binary PGM file (P5, 8 bits) and its width and height.
struct GreyImage {
  std::uint64_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

inline GreyImage read_pgm(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  // Header: "P5", width, height and the largest value, separated by white space and comments.
  const auto header_field = [&]() -> long {
    int c = std::fgetc(f);
    while (c == '#' || std::isspace(c)) {
      if (c == '#') while (c != '\n' && c != EOF) c = std::fgetc(f);
      c = std::fgetc(f);
    }
    long value = 0;
    bool digits = false;
    for (; c >= '0' && c <= '9'; c = std::fgetc(f), digits = true) {
      value = std::min(value * 10 + (c - '0'), 1L << 24);
    }
    return digits && value < (1L << 24) ? value : -1;  // c, one white space, ends the field
  };
  GreyImage image;
  const bool magic = std::fgetc(f) == 'P' && std::fgetc(f) == '5';
  const long w = magic ? header_field() : -1, h = w > 0 ? header_field() : -1;
  const long maxval = h > 0 ? header_field() : -1;
  if (w <= 0 || h <= 0 || maxval <= 0 || maxval > 255) {
    std::fclose(f);
    throw std::runtime_error(path + " is not an 8-bit binary PGM file");
  }
  image.width = std::uint64_t(w);
  image.height = std::uint64_t(h);
  image.pixels.resize(image.width * image.height);
  const std::size_t size = image.pixels.size();
  const bool complete = std::fread(image.pixels.data(), 1, size, f) == size;
  std::fclose(f);
  if (!complete) throw std::runtime_error(path + " is truncated");
  return image;
}

// Two-means of the grey values: the class means that the photograph's energy separates.
inline void two_means(const std::vector<std::uint8_t>& pixels, int& mean0, int& mean1) {
  std::vector<double> histogram(256, 0.0);
  for (std::uint8_t p : pixels) histogram[p] += 1;
  double m0 = 64, m1 = 192;
  for (int round = 0; round < 100; ++round) {
    double n[2] = {0, 0}, s[2] = {0, 0};
    for (int g = 0; g < 256; ++g) {
      const int c = std::abs(g - m0) <= std::abs(g - m1) ? 0 : 1;
      n[c] += histogram[g];
      s[c] += histogram[g] * g;
    }
    const double next0 = n[0] > 0 ? s[0] / n[0] : m0, next1 = n[1] > 0 ? s[1] / n[1] : m1;
    if (next0 == m0 && next1 == m1) break;
    m0 = next0;
    m1 = next1;
  }
  mean0 = int(std::lround(m0));
  mean1 = int(std::lround(m1));
}

// A two-class segmentation of a photograph: the class means from its two-means, sigma the root
// mean square difference between neighbouring grey values (the picture's own contrast).
inline GridEnergy make_photo_energy(const std::string& path, const std::string& name) {
  const GreyImage image = read_pgm(path);
  const std::uint64_t w = image.width, h = image.height;
  const auto grey = [&](std::uint64_t x, std::uint64_t y) { return double(image.pixels[y * w + x]); };
  double sum = 0, count = 0;
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      if (x + 1 < w) sum += (grey(x, y) - grey(x + 1, y)) * (grey(x, y) - grey(x + 1, y));
      if (y + 1 < h) sum += (grey(x, y) - grey(x, y + 1)) * (grey(x, y) - grey(x, y + 1));
      count += (x + 1 < w) + (y + 1 < h);
    }
  const double sigma = count > 0 && sum > 0 ? std::sqrt(sum / count) : 1.0;
  int mean0 = 0, mean1 = 0;
  two_means(image.pixels, mean0, mean1);
  return segmentation_energy(name + "-" + std::to_string(w) + "x" + std::to_string(h), {w, h},
                             image.pixels, mean0, mean1, sigma, 0.0);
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
