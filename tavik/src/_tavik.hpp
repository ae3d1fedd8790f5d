// The binding layer of tavik._tavik: owned references, argument binding, scalar converters,
// typed array views, the mapping of C++ exceptions to Python ones and traceback entries. Shared
// by every solver type; it knows nothing of the engines.
//
// Conventions kept throughout:
//  1. A raw PyObject* is borrowed; an owned reference is an OwnedRef.
//  2. A converter returns its failure value (all ones unsigned, -1 signed, -1.0 floating) with a
//     Python exception pending; the same value without a pending exception is an ordinary value.
//  3. Functions returning int give 0 on success and -1 with an exception pending.
//  4. No function here lets a C++ exception escape; entry points go through `guarded`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tavik::binding {

// ---------------------------------------------------------------------------------------------
// OwnedRef: holds exactly one reference, or none.

class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  static OwnedRef steal(PyObject* p) noexcept { return OwnedRef(p); }
  static OwnedRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return OwnedRef(p);
  }
  OwnedRef(OwnedRef&& o) noexcept : p_(o.release()) {}
  OwnedRef& operator=(OwnedRef&& o) noexcept {
    PyObject* old = std::exchange(p_, o.release());
    Py_XDECREF(old);
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit OwnedRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Process-wide constants, made by the module's exec step and kept for the life of the process.

// Interned names of parameters and special attributes; the hash of each is computed at start-up.
enum Name : int {
  kExpectedNodes,
  kExpectedPairwiseTerms,
  kExpectNonsubmodular,
  kExpectedBlocks,
  kNum,
  kBlock,
  kI,
  kJ,
  kE0,
  kE1,
  kE00,
  kE01,
  kE10,
  kE11,
  kNameCount
};

struct Constants {
  PyObject* names[kNameCount];
  PyObject* empty_tuple;
  PyObject* pickling_message;  // "no default __reduce__ due to non-trivial __cinit__"
  PyObject* module_dict;       // globals of traceback frames; borrowed from the loaded module
};
extern Constants constants;

// ---------------------------------------------------------------------------------------------
// Traceback entries and exceptions.

// The project-relative name of a source file, for traceback entries: "tavik/src/..." when the
// compiler's path contains it.
inline const char* source_name(const char* path) noexcept {
  const char* p = std::strstr(path, "tavik/src/");
  return p ? p : path;
}

// Appends one entry named `qualified_name` at `line` of `file` to the pending exception's
// traceback. Adds nothing (and leaves the exception as it was) when an object cannot be made.
void add_traceback_entry(const char* qualified_name, int line, const char* file) noexcept;
// The same with the name "<type's full name>.<method>"; `file` may be the compiler's path.
void add_traceback_entry(PyTypeObject* type, const char* method, int line,
                         const char* file) noexcept;

// The one place that maps C++ exceptions to Python ones; call only inside a catch handler.
// std::overflow_error -> OverflowError, std::bad_alloc and std::length_error -> MemoryError,
// std::out_of_range -> IndexError, tavik::StateError and anything else -> RuntimeError.
void translate_current_exception() noexcept;

// Runs body(line) for an entry point. `line` starts at the entry point's definition; the body
// moves it to each statement that may fail, by `line = __LINE__ + 1;` on the line before the
// statement. A C++ exception becomes a Python one, and any
// failure (result == failure) receives the traceback entry "<type>.<method>" at `line`.
template <class Result, class Body>
Result guarded(PyTypeObject* type, const char* method, int line, const char* file,
               Result failure, Body&& body) noexcept {
  Result result = failure;
  try {
    result = body(line);
  } catch (...) {
    translate_current_exception();
    result = failure;
  }
  assert((result == failure) == (PyErr_Occurred() != nullptr));
  if (result == failure) add_traceback_entry(type, method, line, file);
  return result;
}

// `guarded` for entry points that return an object, null on failure.
template <class Body>
PyObject* guarded(PyTypeObject* type, const char* method, int line, const char* file,
                  Body&& body) noexcept {
  return guarded(type, method, line, file, static_cast<PyObject*>(nullptr),
                 std::forward<Body>(body));
}

// ---------------------------------------------------------------------------------------------
// Argument binding of the methods that take positional or keyword arguments.

// A method's parameters: the first `required` are required, the others default (see
// BoundArguments). `function` is the name that messages report.
struct Signature {
  const char* function;
  const Name* params;
  Py_ssize_t count;
  Py_ssize_t required;
};

// The values bound to a signature's parameters, as owned references; a null slot took its
// default.
template <std::size_t N>
struct BoundArguments {
  OwnedRef values[N];
  PyObject* operator[](std::size_t k) const noexcept { return values[k].get(); }
  bool given(std::size_t k) const noexcept { return values[k].get() != nullptr; }
};

// Sets TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
void raise_argument_count_error(const char* function, bool exact, Py_ssize_t min_count,
                                Py_ssize_t max_count, Py_ssize_t given) noexcept;

// The pass over the whole keyword dict once the required look-ups left keywords over.
int parse_keyword_arguments(PyObject* kwargs, const Signature& sig, OwnedRef* values,
                            Py_ssize_t num_positional) noexcept;

// Binds positional arguments `args` (a tuple) and keywords `kwargs` (a dict or null) to `sig`.
int bind_arguments(PyObject* args, PyObject* kwargs, const Signature& sig,
                   OwnedRef* values) noexcept;

template <std::size_t N>
int bind_arguments(PyObject* args, PyObject* kwargs, const Signature& sig,
                   BoundArguments<N>& bound) noexcept {
  assert(static_cast<std::size_t>(sig.count) == N);
  return bind_arguments(args, kwargs, sig, bound.values);
}

// ---------------------------------------------------------------------------------------------
// Scalar converters.

// A new reference to an int made from `o` through its __int__, or null with an exception.
PyObject* coerce_to_int(PyObject* o) noexcept;

std::uint64_t convert_to_size_t(PyObject* o) noexcept;
std::uint16_t convert_to_uint16_t(PyObject* o) noexcept;
std::uint32_t convert_to_unsigned_int(PyObject* o) noexcept;
std::uint32_t convert_to_uint32_t(PyObject* o) noexcept;
std::uint64_t convert_to_uint64_t(PyObject* o) noexcept;
std::int16_t convert_to_int16_t(PyObject* o) noexcept;
std::int32_t convert_to_int32_t(PyObject* o) noexcept;
std::int64_t convert_to_int64_t(PyObject* o) noexcept;
float convert_to_float(PyObject* o) noexcept;
double convert_to_double(PyObject* o) noexcept;
// 1 or 0 by the truth rule (True; False and None without a call; else the truth test), or -1.
int convert_to_bool(PyObject* o) noexcept;

// True when `value` is its converter's failure value and an exception is pending.
template <class T>
inline bool conversion_failed(T value) noexcept {
  return value == static_cast<T>(-1) && PyErr_Occurred() != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Typed array arguments.

enum class ElementType {
  CapInt16,
  CapInt32,
  CapInt64,
  CapFloat32,
  CapFloat64,
  NodeIdxUInt32,
  NodeIdxUInt64
};

// One array argument from its acquisition to its release: the exporter's memory in place, never
// copied and never written. A view of None is empty and holds nothing. Neither copyable nor
// movable: an exporter may point the buffer's shape, strides, suboffsets or format into the
// Py_buffer itself (array.array points its strides at its itemsize), so the buffer is acquired
// into the view where it stays until the destructor releases it.
class ArrayView {
 public:
  ArrayView() noexcept = default;
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  ~ArrayView() { release(); }

  // False for a view whose acquisition failed (an exception is then pending).
  explicit operator bool() const noexcept { return valid_; }
  Py_ssize_t length() const noexcept { return length_; }
  // Element k (k < length()); read bytewise, so the buffer need not be aligned for T.
  template <class T>
  T at(Py_ssize_t k) const noexcept {
    T v;
    std::memcpy(&v, data_ + static_cast<std::size_t>(k) * sizeof(T), sizeof(T));
    return v;
  }

  // Element 0 in place, for an operation that reads the elements through a T pointer; null for
  // an empty view. Such a pointer may be used only when aligned_for<T>() holds.
  template <class T>
  const T* elements() const noexcept {
    return reinterpret_cast<const T*>(data_);
  }
  template <class T>
  bool aligned_for() const noexcept {
    return reinterpret_cast<std::uintptr_t>(data_) % alignof(T) == 0;
  }

  // Gives the buffer back to its exporter; harmless on an empty view.
  void release() noexcept;

 private:
  friend int acquire_array_view(PyObject* o, ElementType e, ArrayView& view) noexcept;
  const char* data_ = nullptr;  // element 0; null for None
  Py_ssize_t length_ = 0;       // elements; 0 for None
  bool valid_ = false;          // acquired, or None
  bool held_ = false;           // buffer_ is held and must be released
  Py_buffer buffer_{};
};

// Acquires `o` as a one-dimensional array of `e` into `view`, which must hold nothing; 0, or -1
// with an exception pending and `view` left invalid (nothing is then held).
int acquire_array_view(PyObject* o, ElementType e, ArrayView& view) noexcept;
inline int acquire_array_view_CapInt16(PyObject* o, ArrayView& view) noexcept {
  return acquire_array_view(o, ElementType::CapInt16, view);
}
inline int acquire_array_view_CapInt32(PyObject* o, ArrayView& view) noexcept {
  return acquire_array_view(o, ElementType::CapInt32, view);
}
inline int acquire_array_view_CapInt64(PyObject* o, ArrayView& view) noexcept {
  return acquire_array_view(o, ElementType::CapInt64, view);
}
inline int acquire_array_view_CapFloat32(PyObject* o, ArrayView& view) noexcept {
  return acquire_array_view(o, ElementType::CapFloat32, view);
}
inline int acquire_array_view_CapFloat64(PyObject* o, ArrayView& view) noexcept {
  return acquire_array_view(o, ElementType::CapFloat64, view);
}
inline int acquire_array_view_NodeIdxUInt32(PyObject* o, ArrayView& view) noexcept {
  return acquire_array_view(o, ElementType::NodeIdxUInt32, view);
}
inline int acquire_array_view_NodeIdxUInt64(PyObject* o, ArrayView& view) noexcept {
  return acquire_array_view(o, ElementType::NodeIdxUInt64, view);
}

// Checks an acquired buffer against `e`: dimensions, format, item size, layout.
int validate_array_view(const Py_buffer& buffer, ElementType e) noexcept;
// Checks a buffer format string (struct syntax) against the single item that `e` expects.
int check_buffer_format(const char* format, ElementType e) noexcept;
inline void release_array_view(ArrayView& view) noexcept { view.release(); }

// The views of one call; released in parameter order when the call ends, on every path.
template <std::size_t N>
class ArrayViews {
 public:
  ArrayViews() noexcept = default;
  ArrayViews(const ArrayViews&) = delete;
  ArrayViews& operator=(const ArrayViews&) = delete;
  ~ArrayViews() {
    for (ArrayView& v : views_) release_array_view(v);
  }
  ArrayView& operator[](std::size_t k) noexcept { return views_[k]; }
  const ArrayView& operator[](std::size_t k) const noexcept { return views_[k]; }
  // True when every view has the length of the first.
  bool equal_lengths() const noexcept {
    for (const ArrayView& v : views_) {
      if (v.length() != views_[0].length()) return false;
    }
    return true;
  }

 private:
  ArrayView views_[N];
};

}  // namespace tavik::binding
