// An independent reference: the minimum of a submodular energy computed with Boost.Graph's
// two-tree max-flow on the textbook construction (s->i cut when x_i = 1, i->t when x_i = 0,
// i->j when x_i = 0 and x_j = 1). Used by the tests and the benchmarks.
#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tavik_reference {

class BoostMinCut {
 public:
  using Traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
  using Graph = boost::adjacency_list<
      boost::vecS, boost::vecS, boost::directedS,
      boost::property<boost::vertex_index_t, long,
                      boost::property<boost::vertex_color_t, boost::default_color_type,
                                      boost::property<boost::vertex_distance_t, long,
                                                      boost::property<boost::vertex_predecessor_t,
                                                                      Traits::edge_descriptor>>>>,
      boost::property<boost::edge_capacity_t, std::int64_t,
                      boost::property<boost::edge_residual_capacity_t, std::int64_t,
                                      boost::property<boost::edge_reverse_t, Traits::edge_descriptor>>>>;

  explicit BoostMinCut(std::size_t n) : g_(n + 2), source_(n), sink_(n + 1), unary_(n, 0) {}

  void add_unary(std::size_t i, std::int64_t e0, std::int64_t e1) {
    constant_ += e0;
    unary_[i] += e1 - e0;
  }

  // Requires e00 + e11 <= e01 + e10.
  void add_pairwise(std::size_t i, std::size_t j, std::int64_t e00, std::int64_t e01,
                    std::int64_t e10, std::int64_t e11) {
    const std::int64_t w = e01 + e10 - e00 - e11;
    if (w < 0) throw std::invalid_argument("non-submodular term");
    // e00 + (e10 - e00) x_i + (e11 - e10) x_j + w (1 - x_i) x_j
    constant_ += e00;
    unary_[i] += e10 - e00;
    unary_[j] += e11 - e10;
    if (w > 0) edge(i, j, w);
  }

  // Adds the terminal edges; the graph is complete afterwards.
  void finish() {
    if (finished_) return;
    finished_ = true;
    for (std::size_t i = 0; i < unary_.size(); ++i) {
      const std::int64_t c = unary_[i];
      if (c > 0) edge(source_, i, c);
      if (c < 0) {
        constant_ += c;
        edge(i, sink_, -c);
      }
    }
  }

  // Minimum energy; call once.
  std::int64_t minimum() {
    finish();
    return constant_ + boost::boykov_kolmogorov_max_flow(g_, source_, sink_);
  }

 private:
  void edge(std::size_t u, std::size_t v, std::int64_t c) {
    auto cap = boost::get(boost::edge_capacity, g_);
    auto rev = boost::get(boost::edge_reverse, g_);
    auto e = boost::add_edge(u, v, g_).first;
    auto r = boost::add_edge(v, u, g_).first;
    cap[e] = c;
    cap[r] = 0;
    rev[e] = r;
    rev[r] = e;
  }

  Graph g_;
  std::size_t source_, sink_;
  std::vector<std::int64_t> unary_;
  std::int64_t constant_ = 0;
  bool finished_ = false;
};

}  // namespace tavik_reference
