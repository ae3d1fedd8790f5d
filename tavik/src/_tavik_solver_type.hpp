// SolverType: the Python type of one solver family over one combination of Cap, ArcIdx and
// NodeIdx. One template gives every type; what differs comes from the family and the traits.
//
// An instance is the object header and one owning pointer `solver` to its engine object:
//  1. `solver` is null from allocation until __cinit__ has constructed the engine, and the
//     engine is stored only once its constructor has returned.
//  2. The engine is deleted exactly once, by solver_tp_dealloc, which nulls `solver` first.
//  3. Every method checks its arguments (binding, conversion, arrays, equal lengths, node
//     indices below the engine's node count) before it touches the engine, so a refused call
//     leaves the engine as it was; an engine exception becomes a Python one (`guarded`). The
//     one exception: the node indices of a parallel batch are checked by the engine, which
//     checks them all before it changes anything.
//
// A family supplies the engine template `Engine`, the name prefix `kPrefix` and `kParallel`.
// The parallel family (parallel_types.hpp) also defines ParallelMethods<SolverType<...>> with
// its own methods (add_node with a block, add_pairwise_terms_parallel, get_num_threads,
// set_num_threads); the constructor's fourth argument `expected_blocks` and the method table
// follow `kParallel` here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "_tavik.hpp"
#include "_tavik_combinations.hpp"
#include "qpbo.hpp"

namespace tavik::binding {

struct SerialFamily {
  template <class Cap, class ArcIdx, class NodeIdx>
  using Engine = tavik::Qpbo<Cap, ArcIdx, NodeIdx>;
  static constexpr const char* kPrefix = "Qpbo";
  static constexpr bool kParallel = false;
};

// The parallel family's own methods, defined with the parallel types.
template <class Type>
struct ParallelMethods;

// Readies `type`, sets it on `module` under `name` and installs its pickling refusal; 0 or -1.
int register_solver_type(PyObject* module, PyTypeObject* type, const char* name) noexcept;

// The registration of one solver type (its `register_in`).
using RegisterFunction = int (*)(PyObject* module) noexcept;

// The registrations of the parallel types of one Cap, one per index pair in IndexPairs order.
// Defined with the parallel types and instantiated once per Cap in their own translation units
// (parallel_types_<cap>.cpp), so the two families compile in parallel.
template <class Cap>
const RegisterFunction* parallel_registrations() noexcept;

inline constexpr Name kConstructorParams[] = {kExpectedNodes, kExpectedPairwiseTerms,
                                              kExpectNonsubmodular, kExpectedBlocks};
inline constexpr Name kUnaryParams[] = {kI, kE0, kE1};
inline constexpr Name kPairwiseParams[] = {kI, kJ, kE00, kE01, kE10, kE11};

// A CPython entry point of any signature as a method table entry.
template <class F>
PyCFunction as_method(F f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

inline void set_refcount_one(PyObject* o) noexcept {
#if PY_VERSION_HEX >= 0x030900A4
  Py_SET_REFCNT(o, 1);
#else
  Py_REFCNT(o) = 1;
#endif
}

template <class Family, class Cap, class ArcIdx, class NodeIdx>
class SolverType {
 public:
  using Engine = typename Family::template Engine<Cap, ArcIdx, NodeIdx>;
  using CapT = CapTraits<Cap>;
  using NodeT = IndexTraits<NodeIdx>;

  struct Object {
    PyObject_HEAD
    Engine* solver;  // owned; null until __cinit__ has built it
  };

  // The type object, made on first use and readied by registration.
  static PyTypeObject* type_object() noexcept {
    static PyTypeObject type = make_type_object();
    return &type;
  }

  // "tavik._tavik.<Prefix>Cap<Cap>ArcIdx<ArcIdx>NodeIdx<NodeIdx>".
  static const char* full_name() noexcept {
    static char name[96] = {};
    if (name[0] == '\0') {
      PyOS_snprintf(name, sizeof name, "tavik._tavik.%sCap%sArcIdx%sNodeIdx%s", Family::kPrefix,
                    CapT::kName, IndexTraits<ArcIdx>::kName, NodeT::kName);
    }
    return name;
  }
  static const char* type_name() noexcept { return full_name() + std::strlen("tavik._tavik."); }

  static int register_in(PyObject* module) noexcept {
    return register_solver_type(module, type_object(), type_name());
  }

  // ---- Helpers shared with the parallel family's methods ----

  // The instance's engine, or null with RuntimeError for an instance whose construction failed
  // (reachable only from a subclass's __del__ or through the garbage collector).
  static Engine* engine(PyObject* self) noexcept {
    Engine* s = reinterpret_cast<Object*>(self)->solver;
    if (s == nullptr) {
      PyErr_Format(PyExc_RuntimeError, "%.200s object was not constructed",
                   Py_TYPE(self)->tp_name);
    }
    return s;
  }

  // IndexError unless i is below the engine's (primal) node count.
  static bool check_index(const Engine& s, NodeIdx i) noexcept {
    const std::uint64_t n = s.num_nodes();
    if (i < n) return true;
    PyErr_Format(PyExc_IndexError, "Node index %llu out of range for %llu nodes.",
                 static_cast<unsigned long long>(i), static_cast<unsigned long long>(n));
    return false;
  }
  static bool check_indices(const Engine& s, const ArrayView& v) noexcept {
    for (Py_ssize_t k = 0; k < v.length(); ++k) {
      if (!check_index(s, v.at<NodeIdx>(k))) return false;
    }
    return true;
  }

  // Acquires the N arrays of `bound` into `views`: the first `num_index` of NodeIdx elements,
  // the others of Cap elements, in parameter order; the first refusal ends the acquisition.
  template <std::size_t N>
  static bool acquire_arrays(const BoundArguments<N>& bound, std::size_t num_index,
                             ArrayViews<N>& views) noexcept {
    for (std::size_t k = 0; k < N; ++k) {
      const ElementType e = k < num_index ? NodeT::kElement : CapT::kElement;
      if (acquire_array_view(bound[k], e, views[k]) < 0) return false;
    }
    return true;
  }

  // The first steps of every array method: binds `sig` and acquires its arrays
  // (acquire_arrays). False with an exception pending.
  template <std::size_t N>
  static bool bind_arrays(PyObject* args, PyObject* kwargs, const Signature& sig,
                          std::size_t num_index, ArrayViews<N>& views) noexcept {
    BoundArguments<N> bound;
    if (bind_arguments(args, kwargs, sig, bound) < 0) return false;
    // The views hold their exporters from here on; the bound references may go.
    return acquire_arrays(bound, num_index, views);
  }

  // AssertionError unless the arrays of one call have equal lengths; a failure reports
  // `check_line`, the caller's line of the check, in `line`.
  template <std::size_t N>
  static bool check_lengths(const ArrayViews<N>& views, int& line, int check_line) noexcept {
    if (views.equal_lengths()) return true;
    line = check_line;
    PyErr_SetNone(PyExc_AssertionError);
    return false;
  }

 private:
  static PyTypeObject make_type_object() noexcept {
    PyTypeObject t{};
    set_refcount_one(reinterpret_cast<PyObject*>(&t));
    t.tp_name = full_name();
    t.tp_basicsize = sizeof(Object);
    t.tp_itemsize = 0;
    t.tp_dealloc = solver_tp_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_methods = method_table();
    t.tp_new = solver_tp_new;
    return t;
  }

  static PyMethodDef* method_table() noexcept {
    constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;
    if constexpr (Family::kParallel) {
      using P = ParallelMethods<SolverType>;
      static PyMethodDef table[] = {
          {"add_node", as_method(P::solver_add_node), kKeywords, nullptr},
          {"add_unary_term", as_method(solver_add_unary_term), kKeywords, nullptr},
          {"add_unary_terms", as_method(solver_add_unary_terms), kKeywords, nullptr},
          {"add_pairwise_term", as_method(solver_add_pairwise_term), kKeywords, nullptr},
          {"add_pairwise_terms", as_method(solver_add_pairwise_terms), kKeywords, nullptr},
          {"add_pairwise_terms_parallel", as_method(P::solver_add_pairwise_terms_parallel),
           kKeywords, nullptr},
          {"get_label", as_method(solver_get_label), METH_O, nullptr},
          {"compute_twice_energy", as_method(solver_compute_twice_energy), METH_NOARGS, nullptr},
          {"solve", as_method(solver_solve), METH_NOARGS, nullptr},
          {"compute_weak_persistencies", as_method(solver_compute_weak_persistencies),
           METH_NOARGS, nullptr},
          {"get_num_threads", as_method(P::solver_get_num_threads), METH_NOARGS, nullptr},
          {"set_num_threads", as_method(P::solver_set_num_threads), METH_O, nullptr},
          {"__reduce__", as_method(solver_reduce), METH_NOARGS, nullptr},
          {"__setstate__", as_method(solver_setstate), METH_O, nullptr},
          {nullptr, nullptr, 0, nullptr}};
      return table;
    } else {
      static PyMethodDef table[] = {
          {"add_node", as_method(solver_add_node), METH_O, nullptr},
          {"add_unary_term", as_method(solver_add_unary_term), kKeywords, nullptr},
          {"add_unary_terms", as_method(solver_add_unary_terms), kKeywords, nullptr},
          {"add_pairwise_term", as_method(solver_add_pairwise_term), kKeywords, nullptr},
          {"add_pairwise_terms", as_method(solver_add_pairwise_terms), kKeywords, nullptr},
          {"get_label", as_method(solver_get_label), METH_O, nullptr},
          {"compute_twice_energy", as_method(solver_compute_twice_energy), METH_NOARGS, nullptr},
          {"solve", as_method(solver_solve), METH_NOARGS, nullptr},
          {"compute_weak_persistencies", as_method(solver_compute_weak_persistencies),
           METH_NOARGS, nullptr},
          {"__reduce__", as_method(solver_reduce), METH_NOARGS, nullptr},
          {"__setstate__", as_method(solver_setstate), METH_O, nullptr},
          {nullptr, nullptr, 0, nullptr}};
      return table;
    }
  }

  // ---- Lifecycle ----

  static PyObject* solver_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* self = (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
                         ? PyBaseObject_Type.tp_new(type, constants.empty_tuple, nullptr)
                         : type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    if (solver_cinit(self, args, kwargs) < 0) {
      Py_DECREF(self);
      return nullptr;
    }
    return self;
  }

  // Binds and converts the constructor arguments, then builds the engine.
  static int solver_cinit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guarded(type_object(), "__cinit__", __LINE__, __FILE__, -1, [&](int& line) -> int {
      constexpr std::size_t kCount = Family::kParallel ? 4 : 3;
      const Signature sig{"__cinit__", kConstructorParams, kCount, 0};
      BoundArguments<kCount> a;
      if (bind_arguments(args, kwargs, sig, a) < 0) return -1;
      std::uint64_t expected_nodes = 0, expected_pairwise_terms = 0;
      bool expect_nonsubmodular = true;
      if (a.given(0)) {
        expected_nodes = convert_to_size_t(a[0]);
        if (conversion_failed(expected_nodes)) return -1;
      }
      if (a.given(1)) {
        expected_pairwise_terms = convert_to_size_t(a[1]);
        if (conversion_failed(expected_pairwise_terms)) return -1;
      }
      if (a.given(2)) {
        const int flag = convert_to_bool(a[2]);
        if (flag < 0) return -1;
        expect_nonsubmodular = flag != 0;
      }
      Engine* built;
      if constexpr (Family::kParallel) {
        std::uint64_t expected_blocks = 0;
        if (a.given(3)) {
          expected_blocks = convert_to_size_t(a[3]);
          if (conversion_failed(expected_blocks)) return -1;
        }
        line = __LINE__ + 1;
        built = new Engine(expected_nodes, expected_pairwise_terms, expect_nonsubmodular,
                           expected_blocks);
      } else {
        line = __LINE__ + 1;
        built = new Engine(expected_nodes, expected_pairwise_terms, expect_nonsubmodular);
      }
      reinterpret_cast<Object*>(self)->solver = built;
      return 0;
    });
  }

  // Python subclasses run their finalizer (__del__) in the interpreter's own deallocation before
  // this; a resurrecting finalizer never reaches it. The engine is detached before it is
  // deleted, so no path deletes it twice.
  static void solver_tp_dealloc(PyObject* self) noexcept {
    delete std::exchange(reinterpret_cast<Object*>(self)->solver, nullptr);
    Py_TYPE(self)->tp_free(self);
  }

  // ---- Nodes, solving and results ----

  static PyObject* solver_add_node(PyObject* self, PyObject* arg) noexcept {
    return guarded(type_object(), "add_node", __LINE__, __FILE__, [&](int& line) -> PyObject* {
      Engine* s = engine(self);
      if (s == nullptr) return nullptr;
      const std::uint64_t num = convert_to_size_t(arg);
      if (conversion_failed(num)) return nullptr;
      line = __LINE__ + 1;
      const NodeIdx first = s->add_node(num);
      line = __LINE__ + 1;
      return NodeT::to_python(first);
    });
  }

  static PyObject* solver_get_label(PyObject* self, PyObject* arg) noexcept {
    return guarded(type_object(), "get_label", __LINE__, __FILE__, [&](int& line) -> PyObject* {
      Engine* s = engine(self);
      if (s == nullptr) return nullptr;
      const NodeIdx i = NodeT::convert(arg);
      if (conversion_failed(i)) return nullptr;
      line = __LINE__ + 1;
      if (!check_index(*s, i)) return nullptr;
      const int label = s->get_label(i);
      line = __LINE__ + 1;
      return PyLong_FromLong(label);
    });
  }

  static PyObject* solver_solve(PyObject* self, PyObject*) noexcept {
    return guarded(type_object(), "solve", __LINE__, __FILE__, [&](int& line) -> PyObject* {
      Engine* s = engine(self);
      if (s == nullptr) return nullptr;
      line = __LINE__ + 1;
      s->solve();
      Py_RETURN_NONE;
    });
  }

  static PyObject* solver_compute_weak_persistencies(PyObject* self, PyObject*) noexcept {
    return guarded(type_object(), "compute_weak_persistencies", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = engine(self);
                     if (s == nullptr) return nullptr;
                     line = __LINE__ + 1;
                     s->compute_weak_persistencies();
                     Py_RETURN_NONE;
                   });
  }

  static PyObject* solver_compute_twice_energy(PyObject* self, PyObject*) noexcept {
    return guarded(type_object(), "compute_twice_energy", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = engine(self);
                     if (s == nullptr) return nullptr;
                     line = __LINE__ + 1;
                     return energy_to_python(s->compute_twice_energy());
                   });
  }

  // ---- Unary terms ----

  static PyObject* solver_add_unary_term(PyObject* self, PyObject* args,
                                         PyObject* kwargs) noexcept {
    return guarded(type_object(), "add_unary_term", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = engine(self);
                     if (s == nullptr) return nullptr;
                     const Signature sig{"add_unary_term", kUnaryParams, 3, 3};
                     BoundArguments<3> a;
                     if (bind_arguments(args, kwargs, sig, a) < 0) return nullptr;
                     const NodeIdx i = NodeT::convert(a[0]);
                     if (conversion_failed(i)) return nullptr;
                     const Cap e0 = CapT::convert(a[1]);
                     if (conversion_failed(e0)) return nullptr;
                     const Cap e1 = CapT::convert(a[2]);
                     if (conversion_failed(e1)) return nullptr;
                     line = __LINE__ + 1;
                     if (!check_index(*s, i)) return nullptr;
                     line = __LINE__ + 1;
                     s->add_unary_term(i, e0, e1);
                     Py_RETURN_NONE;
                   });
  }

  static PyObject* solver_add_unary_terms(PyObject* self, PyObject* args,
                                          PyObject* kwargs) noexcept {
    return guarded(type_object(), "add_unary_terms", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = engine(self);
                     if (s == nullptr) return nullptr;
                     const Signature sig{"add_unary_terms", kUnaryParams, 3, 3};
                     ArrayViews<3> v;
                     if (!bind_arrays(args, kwargs, sig, 1, v)) return nullptr;
                     if (!check_lengths(v, line, __LINE__)) return nullptr;
                     line = __LINE__ + 1;
                     if (!check_indices(*s, v[0])) return nullptr;
                     line = __LINE__ + 1;
                     for (Py_ssize_t k = 0; k < v[0].length(); ++k) {
                       s->add_unary_term(v[0].at<NodeIdx>(k), v[1].at<Cap>(k), v[2].at<Cap>(k));
                     }
                     Py_RETURN_NONE;
                   });
  }

  // ---- Pairwise terms ----

  static PyObject* solver_add_pairwise_term(PyObject* self, PyObject* args,
                                            PyObject* kwargs) noexcept {
    return guarded(type_object(), "add_pairwise_term", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = engine(self);
                     if (s == nullptr) return nullptr;
                     const Signature sig{"add_pairwise_term", kPairwiseParams, 6, 6};
                     BoundArguments<6> a;
                     if (bind_arguments(args, kwargs, sig, a) < 0) return nullptr;
                     const NodeIdx i = NodeT::convert(a[0]);
                     if (conversion_failed(i)) return nullptr;
                     const NodeIdx j = NodeT::convert(a[1]);
                     if (conversion_failed(j)) return nullptr;
                     Cap e[4];
                     for (int k = 0; k < 4; ++k) {
                       e[k] = CapT::convert(a[2 + k]);
                       if (conversion_failed(e[k])) return nullptr;
                     }
                     line = __LINE__ + 1;
                     if (!check_index(*s, i) || !check_index(*s, j)) return nullptr;
                     line = __LINE__ + 1;
                     s->add_pairwise_term(i, j, e[0], e[1], e[2], e[3]);
                     Py_RETURN_NONE;
                   });
  }

  static PyObject* solver_add_pairwise_terms(PyObject* self, PyObject* args,
                                             PyObject* kwargs) noexcept {
    return guarded(type_object(), "add_pairwise_terms", __LINE__, __FILE__,
                   [&](int& line) -> PyObject* {
                     Engine* s = engine(self);
                     if (s == nullptr) return nullptr;
                     const Signature sig{"add_pairwise_terms", kPairwiseParams, 6, 6};
                     ArrayViews<6> v;
                     if (!bind_arrays(args, kwargs, sig, 2, v)) return nullptr;
                     if (!check_lengths(v, line, __LINE__)) return nullptr;
                     line = __LINE__ + 1;
                     if (!check_indices(*s, v[0]) || !check_indices(*s, v[1])) return nullptr;
                     line = __LINE__ + 1;
                     s->add_pairwise_terms(
                         static_cast<std::uint64_t>(v[0].length()), [&v](std::uint64_t k) {
                           const auto n = static_cast<Py_ssize_t>(k);
                           return PairwiseTerm<Cap, NodeIdx>{v[0].at<NodeIdx>(n), v[1].at<NodeIdx>(n),
                                                             v[2].at<Cap>(n), v[3].at<Cap>(n),
                                                             v[4].at<Cap>(n), v[5].at<Cap>(n)};
                         });
                     Py_RETURN_NONE;
                   });
  }

  // ---- Pickling refusal ----

  static PyObject* solver_reduce(PyObject*, PyObject*) noexcept {
    return guarded(type_object(), "__reduce__", __LINE__, __FILE__, [&](int&) -> PyObject* {
      PyErr_SetObject(PyExc_TypeError, constants.pickling_message);
      return nullptr;
    });
  }

  static PyObject* solver_setstate(PyObject*, PyObject*) noexcept {
    return guarded(type_object(), "__setstate__", __LINE__, __FILE__, [&](int&) -> PyObject* {
      PyErr_SetObject(PyExc_TypeError, constants.pickling_message);
      return nullptr;
    });
  }
};

// Registers the types of one combination: the serial type, then the parallel one.
template <class Cap, class Pair>
int register_combination(PyObject* module, RegisterFunction register_parallel) noexcept {
  using Serial = SolverType<SerialFamily, Cap, typename Pair::ArcIdx, typename Pair::NodeIdx>;
  if (Serial::register_in(module) < 0) return -1;
  return register_parallel(module);
}

template <class Cap, class... Pairs, std::size_t... K>
int register_index_pairs(PyObject* module, TypeList<Pairs...>, std::index_sequence<K...>) noexcept {
  const RegisterFunction* parallel = parallel_registrations<Cap>();
  const bool ok = (... && (register_combination<Cap, Pairs>(module, parallel[K]) == 0));
  return ok ? 0 : -1;
}

template <class Cap, class... Pairs>
int register_index_pairs(PyObject* module, TypeList<Pairs...> pairs) noexcept {
  return register_index_pairs<Cap>(module, pairs, std::index_sequence_for<Pairs...>{});
}

template <class Cap>
int register_cap_types(PyObject* module) noexcept {
  return register_index_pairs<Cap>(module, IndexPairs{});
}

}  // namespace tavik::binding
