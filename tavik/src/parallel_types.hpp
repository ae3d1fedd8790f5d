// Binding: the Python types of the parallel solver, the family that wraps ParallelQpbo, and the
// methods that only it has (add_node with a block, add_pairwise_terms_parallel, get_num_threads,
// set_num_threads).
// Everything else, the constructor with its fourth argument `expected_blocks` included, is
// SolverType's, shared with the serial types.
//
// What the binding leaves to the engine, which checks it before it changes anything:
//  1. The node indices of a parallel batch (one pass, all before the first term); an index at
//     or above the node count is the same IndexError as elsewhere.
//  2. Calls after solve() (StateError: RuntimeError), and every call but the thread-count
//     accessors once a parallel operation failed part-way (the solver is then unusable).
// A failure on a worker thread is rethrown by the engine on the caller's thread after every
// join, so it reaches `guarded` like any other engine exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "_tavik_solver_type.hpp"
#include "parallel_qpbo.hpp"

namespace tavik::binding {

struct ParallelFamily {
  template <class Cap, class ArcIdx, class NodeIdx>
  using Engine = tavik::ParallelQpbo<Cap, ArcIdx, NodeIdx>;
  static constexpr const char* kPrefix = "ParallelQpbo";
  static constexpr bool kParallel = true;
};

inline constexpr Name kAddNodeParams[] = {kNum, kBlock};

// The elements of `view` as a T array that the engine can read in place: the buffer itself, or,
// for a buffer not aligned for T (a view into a byte buffer at an odd offset), an aligned copy
// held in `copy`.
template <class T>
const T* aligned_elements(const ArrayView& view, std::vector<T>& copy) {
  if (view.aligned_for<T>()) return view.elements<T>();
  copy.resize(static_cast<std::size_t>(view.length()));
  for (Py_ssize_t k = 0; k < view.length(); ++k) copy[static_cast<std::size_t>(k)] = view.at<T>(k);
  return copy.data();
}

template <class Cap, class ArcIdx, class NodeIdx>
struct ParallelMethods<SolverType<ParallelFamily, Cap, ArcIdx, NodeIdx>> {
  using Type = SolverType<ParallelFamily, Cap, ArcIdx, NodeIdx>;
  using Engine = typename Type::Engine;
  using NodeT = typename Type::NodeT;

  // add_node(num, block=0): appends `num` nodes to block `block`, creating every block up to it.
  static PyObject* solver_add_node(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guarded(Type::type_object(), "add_node", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = Type::engine(self);
                     if (s == nullptr) return nullptr;
                     const Signature sig{"add_node", kAddNodeParams, 2, 1};
                     BoundArguments<2> a;
                     if (bind_arguments(args, kwargs, sig, a) < 0) return nullptr;
                     const std::uint64_t num = convert_to_size_t(a[0]);
                     if (conversion_failed(num)) return nullptr;
                     std::uint16_t block = 0;
                     if (a.given(1)) {
                       block = convert_to_uint16_t(a[1]);
                       if (conversion_failed(block)) return nullptr;
                     }
                     line = __LINE__ + 1;
                     const NodeIdx first = s->add_node(num, block);
                     line = __LINE__ + 1;
                     return NodeT::to_python(first);
                   });
  }

  // add_pairwise_terms_parallel(i, j, e00, e01, e10, e11): one batch of at least one term,
  // inserted by the engine's worker threads straight from the callers' buffers.
  static PyObject* solver_add_pairwise_terms_parallel(PyObject* self, PyObject* args,
                                                      PyObject* kwargs) noexcept {
    return guarded(
        Type::type_object(), "add_pairwise_terms_parallel", __LINE__, __FILE__,
        [&](int& line) -> PyObject* {
          Engine* s = Type::engine(self);
          if (s == nullptr) return nullptr;
          const Signature sig{"add_pairwise_terms_parallel", kPairwiseParams, 6, 6};
          ArrayViews<6> v;
          if (!Type::bind_arrays(args, kwargs, sig, 2, v)) return nullptr;
          if (!Type::check_lengths(v, line, __LINE__)) return nullptr;
          line = __LINE__ + 1;
          if (v[0].length() == 0) {
            PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
            return nullptr;
          }
          std::vector<NodeIdx> index_copies[2];
          std::vector<Cap> energy_copies[4];
          line = __LINE__ + 1;
          const NodeIdx* i = aligned_elements(v[0], index_copies[0]);
          const NodeIdx* j = aligned_elements(v[1], index_copies[1]);
          const Cap* e[4];
          for (int k = 0; k < 4; ++k) e[k] = aligned_elements(v[2 + k], energy_copies[k]);
          line = __LINE__ + 1;
          s->add_pairwise_terms_parallel(static_cast<std::uint64_t>(v[0].length()), i, j, e[0],
                                         e[1], e[2], e[3]);
          Py_RETURN_NONE;
        });
  }

  static PyObject* solver_get_num_threads(PyObject* self, PyObject*) noexcept {
    return guarded(Type::type_object(), "get_num_threads", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = Type::engine(self);
                     if (s == nullptr) return nullptr;
                     line = __LINE__ + 1;
                     return PyLong_FromUnsignedLong(s->get_num_threads());
                   });
  }

  // Stores any count as given; the engine runs one worker for 0.
  static PyObject* solver_set_num_threads(PyObject* self, PyObject* arg) noexcept {
    return guarded(Type::type_object(), "set_num_threads", __LINE__, __FILE__,
                   [&](int&) -> PyObject* {
                     Engine* s = Type::engine(self);
                     if (s == nullptr) return nullptr;
                     const std::uint32_t n = convert_to_unsigned_int(arg);
                     if (conversion_failed(n)) return nullptr;
                     s->set_num_threads(n);
                     Py_RETURN_NONE;
                   });
  }
};

template <class Cap, class... Pairs>
const RegisterFunction* parallel_registrations(TypeList<Pairs...>) noexcept {
  static constexpr RegisterFunction table[] = {
      &SolverType<ParallelFamily, Cap, typename Pairs::ArcIdx,
                  typename Pairs::NodeIdx>::register_in...};
  return table;
}

template <class Cap>
const RegisterFunction* parallel_registrations() noexcept {
  return parallel_registrations<Cap>(IndexPairs{});
}

}  // namespace tavik::binding
