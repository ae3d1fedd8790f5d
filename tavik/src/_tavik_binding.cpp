// Argument binding, scalar converters, exception mapping and traceback entries of tavik._tavik.
#include "_tavik.hpp"

#include <frameobject.h>

#include <exception>
#include <limits>
#include <new>
#include <stdexcept>

#include "qpbo_records.hpp"

namespace tavik::binding {

// Turns the arguments of a Python call into C++ values, and C++ failures into Python exceptions
// with a traceback. bind_arguments fills one slot per parameter, and the converters then read
// single objects, the integer ones through coerce_to_int and read_integer. When a body throws,
// translate_current_exception must set the Python exception before add_traceback_entry runs,
// because an entry is added only to a pending exception. Keyword binding and traceback entries
// share `constants`, which starts zeroed: its names must be filled before a call with keywords is
// bound, and while module_dict is null no entry is added.
Constants constants = {};

// ---------------------------------------------------------------------------------------------
// Traceback entries and exceptions.

void add_traceback_entry(const char* qualified_name, int line, const char* file) noexcept {
  if (!PyErr_Occurred() || constants.module_dict == nullptr) return;
  PyObject *type, *value, *tb;
  // Making the code object and the frame can raise errors of its own, so the pending exception is
  // set aside first. Its three references are held here until PyErr_Restore takes them back.
  PyErr_Fetch(&type, &value, &tb);
  // An empty code object whose first line is `line`: a fresh frame of it reports that line.
  PyCodeObject* code = PyCode_NewEmpty(file, qualified_name, line);
  PyFrameObject* frame = nullptr;
  if (code != nullptr) {
    frame = PyFrame_New(PyThreadState_Get(), code, constants.module_dict, nullptr);
  }
  // An error from making the code or frame is dropped in favour of the original exception. The
  // restore has to precede PyTraceBack_Here, which extends the traceback of whatever exception is
  // pending at that moment.
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(reinterpret_cast<PyObject*>(frame));
  Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

void add_traceback_entry(PyTypeObject* type, const char* method, int line,
                         const char* file) noexcept {
  char name[320];
  // The precisions bound the text to 200 + 1 + 100 characters and a terminator, 302 bytes, so it
  // fits the buffer without losing the method name to a long type name.
  PyOS_snprintf(name, sizeof name, "%.200s.%.100s", type->tp_name, method);
  add_traceback_entry(name, line, source_name(file));
}

void translate_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type; with
    // none active this would end the process. The first matching handler wins, so the specific
    // types must stay ahead of std::exception, their base.
    throw;
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const tavik::StateError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// ---------------------------------------------------------------------------------------------
// Argument binding.

void raise_argument_count_error(const char* function, bool exact, Py_ssize_t min_count,
                                Py_ssize_t max_count, Py_ssize_t given) noexcept {
  const char* word;
  Py_ssize_t expected;
  // With one required parameter out of three, 0 given yields "at least 1 positional argument" and
  // 4 given yields "at most 3 positional arguments". When nothing is optional both bounds agree
  // and the word is "exactly".
  if (exact) {
    word = "exactly";
    expected = max_count;
  } else if (given < min_count) {
    word = "at least";
    expected = min_count;
  } else {
    word = "at most";
    expected = max_count;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               function, word, expected, expected == 1 ? "" : "s", given);
}

namespace {

// Index of the parameter in [first, last) whose name equals `key`, -1 for none, -2 on error.
Py_ssize_t find_parameter(const Signature& sig, PyObject* key, Py_ssize_t first,
                          Py_ssize_t last) noexcept {
  const Py_ssize_t key_length = PyUnicode_GET_LENGTH(key);
  for (Py_ssize_t t = first; t < last; ++t) {
    PyObject* name = constants.names[sig.params[t]];
    // Names of different length cannot be equal, which spares most comparisons. `key` must already
    // be known to be a str, as the length macro does not check it.
    if (PyUnicode_GET_LENGTH(name) != key_length) continue;
    const int c = PyUnicode_Compare(name, key);
    if (c == 0) return t;
    // PyUnicode_Compare returns -1 both for "less than" and for an error, so only a pending
    // exception tells them apart.
    if (c == -1 && PyErr_Occurred()) return -2;
  }
  return -1;
}

}  // namespace

int parse_keyword_arguments(PyObject* kwargs, const Signature& sig, OwnedRef* values,
                            Py_ssize_t num_positional) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // The search starts after the positional slots and compares pointers first: an interned
    // keyword is the same object as the interned parameter name. Only a key that misses here pays
    // for the type check and the string comparison.
    Py_ssize_t t = num_positional;
    while (t < sig.count && constants.names[sig.params[t]] != key) ++t;
    if (t < sig.count) {
      values[t] = OwnedRef::borrow(value);
      continue;
    }
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.function);
      return -1;
    }
    t = find_parameter(sig, key, num_positional, sig.count);
    if (t == -2) return -1;
    if (t >= 0) {
      // The slot may already hold this value from bind_arguments; the assignment then releases the
      // earlier reference, so the count stays right.
      values[t] = OwnedRef::borrow(value);
      continue;
    }
    // A match among the positional slots means the parameter was given twice, as in f(1, a=2)
    // where `a` comes first; no match at all means an unknown keyword.
    t = find_parameter(sig, key, 0, num_positional);
    if (t == -2) return -1;
    if (t >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   sig.function, key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                   key);
    }
    return -1;
  }
  return 0;
}

int bind_arguments(PyObject* args, PyObject* kwargs, const Signature& sig,
                   OwnedRef* values) noexcept {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const Py_ssize_t p = sig.count;
  const Py_ssize_t r = sig.required;
  const bool exact = r == p;
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
    if (n < r || n > p) {
      raise_argument_count_error(sig.function, exact, r, p, n);
      return -1;
    }
    for (Py_ssize_t t = 0; t < n; ++t) values[t] = OwnedRef::borrow(PyTuple_GET_ITEM(args, t));
    return 0;
  }
  if (n > p) {
    raise_argument_count_error(sig.function, exact, r, p, n);
    return -1;
  }
  for (Py_ssize_t t = 0; t < n; ++t) values[t] = OwnedRef::borrow(PyTuple_GET_ITEM(args, t));
  // Counts the keywords not yet matched. For three parameters with one required, args (5,) and the
  // third given by keyword, k starts at 1, stays 1 at the absent second and drops to 0 at the
  // third. An unknown name is never looked up, so it leaves k above 0 and the full pass reports
  // it.
  Py_ssize_t k = PyDict_GET_SIZE(kwargs);
  for (Py_ssize_t t = n; t < p; ++t) {
    // Optional parameters need no look-up once the keywords are used up, but required ones are
    // still visited so that a missing one is reported.
    if (t >= r && k == 0) break;
    PyObject* v = PyDict_GetItemWithError(kwargs, constants.names[sig.params[t]]);
    if (v != nullptr) {
      values[t] = OwnedRef::borrow(v);
      --k;
    } else if (PyErr_Occurred()) {
      return -1;
    } else if (t < r) {
      // Reports t, the number of parameters filled before the first gap, not the number passed:
      // with two required and only the second given by keyword, the message says 0 given. Slots
      // bound so far stay filled, and the caller's OwnedRefs release them.
      raise_argument_count_error(sig.function, exact, r, p, t);
      return -1;
    }
  }
  if (k > 0) return parse_keyword_arguments(kwargs, sig, values, n);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Scalar converters.

PyObject* coerce_to_int(PyObject* o) noexcept {
  if (PyLong_Check(o)) {
    Py_INCREF(o);
    return o;
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  PyObject* result = nullptr;
  // Types without __int__, such as str, fall through to the TypeError below. A float does have it,
  // so 2.7 is read as 2.
  if (nb != nullptr && nb->nb_int != nullptr) {
    result = nb->nb_int(o);
    if (result == nullptr && PyErr_Occurred()) return nullptr;
  }
  if (result == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  if (PyLong_CheckExact(result)) return result;
  if (PyLong_Check(result)) {
    // A warning filter can turn this warning into an exception; the call then returns a negative
    // value and the result has to be released.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be "
                         "removed in a future version of Python.",
                         Py_TYPE(result)->tp_name) < 0) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  }
  PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
               Py_TYPE(result)->tp_name);
  Py_DECREF(result);
  return nullptr;
}

namespace {

// The messages of the interpreter's own 32-bit conversions, whatever the width of C long here.
constexpr const char* kTooLargeForLong = "Python int too large to convert to C long";
constexpr const char* kTooLargeForUnsignedLong =
    "Python int too large to convert to C unsigned long";

// The integer value of `o` in 64 bits: `overflow` is -1 below, +1 above the signed 64-bit range.
// `integer` receives the int that was read (kept for a second, wider conversion).
bool read_integer(PyObject* o, OwnedRef& integer, long long& value, int& overflow) noexcept {
  integer = OwnedRef::steal(coerce_to_int(o));
  if (!integer) return false;
  value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
  // -1 is also an ordinary value and the result on overflow, so failure needs a pending exception
  // with overflow at 0.
  return !(value == -1 && overflow == 0 && PyErr_Occurred());
}

// Unsigned value of at most `max` (below 2^63): negative values get "can't convert negative
// value to <name>", values above `max` the message `too_large`.
template <class T>
T convert_unsigned_small(PyObject* o, const char* name, unsigned long long max,
                         const char* too_large) noexcept {
  OwnedRef integer;
  long long v;
  int overflow;
  if (!read_integer(o, integer, v, overflow)) return static_cast<T>(-1);
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", name);
    return static_cast<T>(-1);
  }
  // The cast is reached only for a non-negative v, so it keeps the value. With a 32-bit limit
  // 4294967296 is refused, while 4294967295 passes and equals the failure value, but without a
  // pending exception.
  if (overflow > 0 || static_cast<unsigned long long>(v) > max) {
    PyErr_SetString(PyExc_OverflowError, too_large);
    return static_cast<T>(-1);
  }
  return static_cast<T>(v);
}

std::uint64_t convert_unsigned_64(PyObject* o, const char* name) noexcept {
  OwnedRef integer;
  long long v;
  int overflow;
  if (!read_integer(o, integer, v, overflow)) return static_cast<std::uint64_t>(-1);
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", name);
    return static_cast<std::uint64_t>(-1);
  }
  if (overflow > 0) {
    // Covers 2^63 to 2^64 - 1, which overflow the signed read. Larger values make this call raise
    // OverflowError and return all ones, which is already the failure value. Reusing `integer`
    // avoids a second __int__ call.
    const unsigned long long u = PyLong_AsUnsignedLongLong(integer.get());
    return static_cast<std::uint64_t>(u);
  }
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t convert_to_size_t(PyObject* o) noexcept { return convert_unsigned_64(o, "size_t"); }

std::uint64_t convert_to_uint64_t(PyObject* o) noexcept {
  return convert_unsigned_64(o, "uint64_t");
}

std::uint32_t convert_to_uint32_t(PyObject* o) noexcept {
  return convert_unsigned_small<std::uint32_t>(o, "uint32_t", 0xFFFFFFFFull,
                                               kTooLargeForUnsignedLong);
}

std::uint32_t convert_to_unsigned_int(PyObject* o) noexcept {
  return convert_unsigned_small<std::uint32_t>(o, "unsigned int", 0xFFFFFFFFull,
                                               kTooLargeForUnsignedLong);
}

std::uint16_t convert_to_uint16_t(PyObject* o) noexcept {
  OwnedRef integer;
  long long v;
  int overflow;
  if (!read_integer(o, integer, v, overflow)) return static_cast<std::uint16_t>(-1);
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint16_t");
    return static_cast<std::uint16_t>(-1);
  }
  if (overflow == 0 && v <= 0xFFFF) return static_cast<std::uint16_t>(v);
  // The message depends on how far the value is out: 70000 fits 32 bits and names uint16_t, while
  // 2^32 gets the C long message.
  if (overflow == 0 && v <= 0xFFFFFFFFll) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
  } else {
    PyErr_SetString(PyExc_OverflowError, kTooLargeForUnsignedLong);
  }
  return static_cast<std::uint16_t>(-1);
}

std::int16_t convert_to_int16_t(PyObject* o) noexcept {
  OwnedRef integer;
  long long v;
  int overflow;
  if (!read_integer(o, integer, v, overflow)) return -1;
  if (overflow == 0 && v >= INT16_MIN && v <= INT16_MAX) return static_cast<std::int16_t>(v);
  // Same split as for uint16_t, on both sides of zero: 40000 and -40000 name int16_t, 3000000000
  // gets the C long message.
  if (overflow == 0 && v >= INT32_MIN && v <= INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int16_t");
  } else {
    PyErr_SetString(PyExc_OverflowError, kTooLargeForLong);
  }
  return -1;
}

std::int32_t convert_to_int32_t(PyObject* o) noexcept {
  OwnedRef integer;
  long long v;
  int overflow;
  if (!read_integer(o, integer, v, overflow)) return -1;
  if (overflow == 0 && v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
  PyErr_SetString(PyExc_OverflowError, kTooLargeForLong);
  return -1;
}

std::int64_t convert_to_int64_t(PyObject* o) noexcept {
  OwnedRef integer;
  long long v;
  int overflow;
  if (!read_integer(o, integer, v, overflow)) return -1;
  // Out of range: the interpreter's own conversion raises its OverflowError.
  if (overflow != 0) return static_cast<std::int64_t>(PyLong_AsLongLong(integer.get()));
  return static_cast<std::int64_t>(v);
}

double convert_to_double(PyObject* o) noexcept {
  // An exact float is read directly and cannot fail; other objects go through PyFloat_AsDouble,
  // which may run Python code and returns -1.0 with an exception on failure.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  return PyFloat_AsDouble(o);
}

float convert_to_float(PyObject* o) noexcept {
  static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
                "IEEE narrowing: out-of-range magnitudes become infinities");
  // -1.0 is exact in both widths, so the failure value survives the narrowing and
  // conversion_failed still recognises it.
  return static_cast<float>(convert_to_double(o));
}

int convert_to_bool(PyObject* o) noexcept {
  if (o == Py_True) return 1;
  if (o == Py_False || o == Py_None) return 0;
  // The truth test may call the object's __bool__ or __len__; if that raises, the -1 is passed on
  // with the exception pending.
  return PyObject_IsTrue(o);
}

}  // namespace tavik::binding
