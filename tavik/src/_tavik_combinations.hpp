// The type combinations of the solver types, in registration order, and the traits that say
// what each Cap and each index type means at the Python level.
//
// Registration order: Cap Int16, Int32, Int64, Float32, Float64; within each Cap the index
// pairs (ArcIdx, NodeIdx) = (UInt32, UInt32), (UInt32, UInt64), (UInt64, UInt32),
// (UInt64, UInt64); within each combination every family in turn. The two lists below are the
// only place that names the combinations; each Cap is compiled in two translation units of its
// own: _tavik_serial_types_<cap>.cpp instantiates register_cap_types (and with it the serial types) and
// parallel_types_<cap>.cpp the parallel types.
#pragma once

#include <cstdint>
#include <type_traits>

#include "_tavik.hpp"

namespace tavik::binding {

template <class... T>
struct TypeList {};

template <class ArcIdxT, class NodeIdxT>
struct IndexPair {
  using ArcIdx = ArcIdxT;
  using NodeIdx = NodeIdxT;
};

using CapTypes = TypeList<std::int16_t, std::int32_t, std::int64_t, float, double>;
using IndexPairs =
    TypeList<IndexPair<std::uint32_t, std::uint32_t>, IndexPair<std::uint32_t, std::uint64_t>,
             IndexPair<std::uint64_t, std::uint32_t>, IndexPair<std::uint64_t, std::uint64_t>>;

// Readies and registers, in order, every solver type of one Cap on `module`; 0 or -1.
// Defined with the solver types; instantiated once per Cap in its own translation unit.
template <class Cap>
int register_cap_types(PyObject* module) noexcept;

// ---------------------------------------------------------------------------------------------
// What a Cap decides: the name part, the scalar converter, the array element type and the kind
// of twice-energy result (an int for integer Caps, a float for floating ones).

template <class Cap>
struct CapTraits;

template <>
struct CapTraits<std::int16_t> {
  static constexpr const char* kName = "Int16";
  static constexpr ElementType kElement = ElementType::CapInt16;
  static std::int16_t convert(PyObject* o) noexcept { return convert_to_int16_t(o); }
};
template <>
struct CapTraits<std::int32_t> {
  static constexpr const char* kName = "Int32";
  static constexpr ElementType kElement = ElementType::CapInt32;
  static std::int32_t convert(PyObject* o) noexcept { return convert_to_int32_t(o); }
};
template <>
struct CapTraits<std::int64_t> {
  static constexpr const char* kName = "Int64";
  static constexpr ElementType kElement = ElementType::CapInt64;
  static std::int64_t convert(PyObject* o) noexcept { return convert_to_int64_t(o); }
};
template <>
struct CapTraits<float> {
  static constexpr const char* kName = "Float32";
  static constexpr ElementType kElement = ElementType::CapFloat32;
  static float convert(PyObject* o) noexcept { return convert_to_float(o); }
};
template <>
struct CapTraits<double> {
  static constexpr const char* kName = "Float64";
  static constexpr ElementType kElement = ElementType::CapFloat64;
  static double convert(PyObject* o) noexcept { return convert_to_double(o); }
};

// The twice-energy as a Python object: int from a signed 64-bit value, or float.
template <class Energy>
PyObject* energy_to_python(Energy e) noexcept {
  static_assert(std::is_same_v<Energy, std::int64_t> || std::is_same_v<Energy, double>);
  if constexpr (std::is_integral_v<Energy>) {
    return PyLong_FromLongLong(static_cast<long long>(e));
  } else {
    return PyFloat_FromDouble(e);
  }
}

// ---------------------------------------------------------------------------------------------
// What an index type decides: the name part and, as NodeIdx, the scalar converter, the array
// element type and the conversion of a returned index.

template <class Index>
struct IndexTraits;

template <>
struct IndexTraits<std::uint32_t> {
  static constexpr const char* kName = "UInt32";
  static constexpr ElementType kElement = ElementType::NodeIdxUInt32;
  static std::uint32_t convert(PyObject* o) noexcept { return convert_to_uint32_t(o); }
  static PyObject* to_python(std::uint32_t v) noexcept {
    return PyLong_FromUnsignedLong(static_cast<unsigned long>(v));
  }
};
template <>
struct IndexTraits<std::uint64_t> {
  static constexpr const char* kName = "UInt64";
  static constexpr ElementType kElement = ElementType::NodeIdxUInt64;
  static std::uint64_t convert(PyObject* o) noexcept { return convert_to_uint64_t(o); }
  static PyObject* to_python(std::uint64_t v) noexcept {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  }
};

}  // namespace tavik::binding
