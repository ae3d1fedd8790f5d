// Packed node and arc records, special index values, capacity arithmetic and the index limits
// shared by the serial and the parallel solver.
//
// A graph is two arrays: `nodes` (Node) and `arcs` (Arc). Every link between records is an index.
//  1. Arcs come in sister pairs 2k, 2k+1; the sister of arc a is a ^ 1 and the tail of an arc is
//     the head of its sister.
//  2. A node's out-list starts at `first_arc` and follows `next_arc` to NO_ARC, newest arc first.
//  3. When a graph is doubled for non-submodular terms, the mirror of node i is i + dual_shift
//     and the mirror of arc a is a + num_primal_arcs.
//  4. Integer capacities wrap in the width of Cap (computed unsigned, so no signed overflow);
//     floating capacities follow IEEE arithmetic. Zero tests are exact: -0.0 is zero, NaN is not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavik {

using Time = std::uint32_t;

// Messages of the engines' overflow errors.
inline constexpr const char* kNodeOverflowMessage =
    "Node count exceeds capacity of index type. Please increase capacity of NodeIdx type.";
inline constexpr const char* kArcOverflowMessage =
    "Arc count exceeds capacity of index type. Please increase capacity of ArcIdx type.";
inline constexpr const char* kTimeOverflowMessage =
    "Overflow in 'time' variable. Please increase capacity of Time type.";
inline constexpr const char* kNoProgressMessage =
    "Max-flow cannot progress: the bottleneck capacity of an augmenting path is infinite or NaN.";

// Thrown when an operation is not allowed in the solver's current state (for example a new term
// after the mirrored graph was built). Distinct from std::out_of_range and std::length_error.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Marks the rarely taken throwing paths, so that the checks before them stay inlined.
#if defined(__GNUC__)
#define TAVIK_COLD __attribute__((cold, noinline))
#else
#define TAVIK_COLD
#endif

// Throws std::out_of_range for node index i of a graph with n nodes.
[[noreturn]] TAVIK_COLD inline void throw_node_out_of_range(std::uint64_t i, std::uint64_t n) {
  throw std::out_of_range("Node index " + std::to_string(i) + " out of range for " +
                          std::to_string(n) + " nodes.");
}

// Throws StateError for a batch whose arrays changed between the check of a term and its use.
[[noreturn]] TAVIK_COLD inline void throw_changed_during_call() {
  throw StateError("The arrays of the batch changed while its terms were inserted.");
}

// Throws StateError: operation `what` is refused once `reason` happened.
[[noreturn]] TAVIK_COLD inline void throw_state_error(const char* what, const char* reason) {
  throw StateError(std::string("Cannot ") + what + " " + reason);
}

// Test-only access to the engines' private state; defined by the native tests alone.
template <class Solver>
struct TestAccess;

// ---------------------------------------------------------------------------------------------
// Capacity arithmetic.

template <class Cap>
using EnergyOf = std::conditional_t<std::is_integral_v<Cap>, std::int64_t, double>;

namespace cap {

// a + b, wrapping in the width of T for integers.
template <class T>
inline T add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}

template <class T>
inline T sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else {
    return a - b;
  }
}

// Two's-complement negation (the minimum stays itself) or a flip of the sign bit.
template <class T>
inline T neg(T a) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(U(0) - static_cast<U>(a)));
  } else {
    return -a;
  }
}

template <class T>
inline bool is_zero(T a) {
  return a == T(0);
}

// Below zero: signed test for integers, ordered comparison for floats (NaN is not).
template <class T>
inline bool is_negative(T a) {
  return a < T(0);
}

// Strict running minimum: a candidate replaces the current value only when it is less, so a NaN
// neither replaces nor is replaced.
template <class T>
inline void lower(T& current, T candidate) {
  if (candidate < current) current = candidate;
}

// Largest finite value.
template <class T>
inline constexpr T max_value() {
  return std::numeric_limits<T>::max();
}

template <class T>
inline EnergyOf<T> to_energy(T a) {
  return static_cast<EnergyOf<T>>(a);
}

// Energy sums: wrap modulo 2^64 for integers, one IEEE addition for floats.
template <class E>
inline E energy_add(E a, E b) {
  if constexpr (std::is_integral_v<E>) {
    return static_cast<E>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  } else {
    return a + b;
  }
}

}  // namespace cap

// ---------------------------------------------------------------------------------------------
// Special index values.

template <class ArcIdx>
struct ArcValues {
  static_assert(std::is_same_v<ArcIdx, std::uint32_t> || std::is_same_v<ArcIdx, std::uint64_t>);
  static constexpr ArcIdx NO_ARC = std::numeric_limits<ArcIdx>::max();
  static constexpr ArcIdx PARENT_NONE = NO_ARC;
  static constexpr ArcIdx PARENT_TERMINAL = NO_ARC - 1;
  static constexpr ArcIdx PARENT_ORPHAN = NO_ARC - 2;
};

template <class NodeIdx>
struct NodeValues {
  static_assert(std::is_same_v<NodeIdx, std::uint32_t> || std::is_same_v<NodeIdx, std::uint64_t>);
  static constexpr NodeIdx NO_NODE = std::numeric_limits<NodeIdx>::max();
};

// ---------------------------------------------------------------------------------------------
// Records. Packed, no padding, trivially copyable.

#pragma pack(push, 1)

template <class Cap, class ArcIdx, class NodeIdx>
struct Node {
  static constexpr std::uint8_t kInSinkTree = 0x01;
  static constexpr std::uint8_t kLabelMask = 0x06;
  static constexpr std::uint8_t kLabelShift = 1;
  static constexpr std::size_t kOverlaySize = 4 + sizeof(NodeIdx);

  // First arc of the out-list; NO_ARC when empty.
  ArcIdx first_arc;
  // Active FIFO link: the node behind this one, itself when last, NO_NODE when not queued.
  // Weak persistencies reuse it as the finish-list link.
  NodeIdx next_active;
  // Tree parent: the arc to the parent, or PARENT_NONE / PARENT_TERMINAL / PARENT_ORPHAN.
  // Weak persistencies reuse it as the search cursor.
  ArcIdx parent_arc;
  // Max-flow view: timestamp (4 bytes) then distance (4 bytes).
  // Weak-persistency view: dfs_parent (NodeIdx) then region (int32).
  unsigned char overlay[kOverlaySize];
  // Residual terminal capacity: > 0 from the source, < 0 negated capacity to the sink.
  Cap terminal_cap;
  // Bit 0 in_sink_tree; bits 1-2 label as a signed 2-bit number (11 = -1 unlabelled).
  std::uint8_t flags;

  // Uninitialised, so that storage grown for nodes that are written before they are read costs
  // nothing; every node a solver adds starts as defaults().
  Node() = default;

  // A default node: no arcs, not queued, free, terminal capacity 0, label -1.
  static Node defaults() {
    Node n;
    n.first_arc = ArcValues<ArcIdx>::NO_ARC;
    n.next_active = NodeValues<NodeIdx>::NO_NODE;
    n.parent_arc = ArcValues<ArcIdx>::PARENT_NONE;
    std::memset(n.overlay, 0, sizeof n.overlay);
    n.terminal_cap = Cap(0);
    n.flags = kLabelMask;
    return n;
  }

  Time timestamp() const { return read<Time>(0); }
  void set_timestamp(Time t) { write<Time>(0, t); }
  // Depth in the search tree (a root has 1), 32 bits so that deep trees cannot wrap.
  std::uint32_t distance() const { return read<std::uint32_t>(4); }
  void set_distance(std::uint32_t d) { write<std::uint32_t>(4, d); }

  NodeIdx dfs_parent() const { return read<NodeIdx>(0); }
  void set_dfs_parent(NodeIdx p) { write<NodeIdx>(0, p); }
  std::int32_t region() const { return read<std::int32_t>(sizeof(NodeIdx)); }
  void set_region(std::int32_t r) { write<std::int32_t>(sizeof(NodeIdx), r); }

  bool in_sink_tree() const { return (flags & kInSinkTree) != 0; }
  void set_in_sink_tree(bool sink) {
    flags = static_cast<std::uint8_t>((flags & ~kInSinkTree) | (sink ? kInSinkTree : 0));
  }
  // Sign-extended 2-bit label: 0, 1 or -1.
  int label() const { return ((((flags & kLabelMask) >> kLabelShift) ^ 2) - 2); }
  void set_label(int label) {
    flags = static_cast<std::uint8_t>((flags & ~kLabelMask) |
                                      ((static_cast<unsigned>(label) & 3u) << kLabelShift));
  }

 private:
  template <class T>
  T read(std::size_t offset) const {
    T value;
    std::memcpy(&value, overlay + offset, sizeof(T));
    return value;
  }
  template <class T>
  void write(std::size_t offset, T value) {
    std::memcpy(overlay + offset, &value, sizeof(T));
  }
};

template <class Cap, class ArcIdx, class NodeIdx>
struct Arc {
  // The node the arc points to.
  NodeIdx head;
  // Next arc of the tail's out-list; NO_ARC at the end or while the arc is in no list.
  ArcIdx next_arc;
  // Residual capacity.
  Cap residual_cap;
};

#pragma pack(pop)

// ---------------------------------------------------------------------------------------------
// Storage.

// An allocator whose value-less construction default-initialises: Node and Arc are trivially
// default-constructible, so records grown without a value are left indeterminate until written,
// and arrays that are written in full before they are read (the mirrored half of a doubled
// graph) are not zeroed first. Nodes that must start as defaults are given Node::defaults().
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using RecordVector = std::vector<T, DefaultInitAllocator<T>>;

// ---------------------------------------------------------------------------------------------
// Index limits, shared by both solvers; every check is made before anything changes.

// Appending `num` nodes to `count` must leave the count at most all-ones of NodeIdx.
template <class NodeIdx>
inline void check_node_room(std::uint64_t count, std::uint64_t num) {
  constexpr std::uint64_t kMax = std::numeric_limits<NodeIdx>::max();
  if (count > kMax || num > kMax - count) throw std::overflow_error(kNodeOverflowMessage);
}

// Appending `num` nodes to `count` moves dual_shift by num once the nodes pass it: it must stay
// within NodeIdx.
template <class NodeIdx>
inline void check_shift_room(std::uint64_t count, std::uint64_t num, std::uint64_t dual_shift) {
  constexpr std::uint64_t kMax = std::numeric_limits<NodeIdx>::max();
  if (count + num > dual_shift && num > kMax - dual_shift) {
    throw std::overflow_error(kNodeOverflowMessage);
  }
}

// a * b and a + b, or all-ones when the result does not fit 64 bits: a reservation of a count
// that saturates is refused like any count beyond the greatest size.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return (a != 0 && b > kMax / a) ? kMax : a * b;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

// Grows a vector's capacity to hold n elements, at least doubling it when it must grow.
template <class V>
void reserve_geometric(V& v, std::uint64_t n) {
  if (n > v.capacity()) {
    v.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(n, 2 * std::uint64_t(v.capacity()))));
  }
}

// Appending the arc pairs of `terms` pairwise terms to `count` arcs: the count afterwards must be
// at most all-ones minus 2 of ArcIdx, so that no arc index equals a special parent value.
template <class ArcIdx>
inline void check_arc_room(std::uint64_t count, std::uint64_t terms) {
  constexpr std::uint64_t kMax = std::numeric_limits<ArcIdx>::max();
  if (terms == 0) return;
  if (count > kMax - 2 || (kMax - 2 - count) / 2 < terms) {
    throw std::overflow_error(kArcOverflowMessage);
  }
}

// Whether the mirrors of `count` nodes at offset dual_shift fit NodeIdx below NO_NODE. While a
// graph holds a non-submodular term this must hold, so that the mirrored head j + dual_shift of
// every such term (j below the node count) fits, also after add_node moves it, and so does the
// doubling.
template <class NodeIdx>
inline bool has_mirror_room(std::uint64_t count, std::uint64_t dual_shift) {
  constexpr std::uint64_t kMax = std::numeric_limits<NodeIdx>::max();
  return dual_shift <= kMax && count <= kMax - dual_shift;
}
template <class NodeIdx>
inline void check_mirror_room(std::uint64_t count, std::uint64_t dual_shift) {
  if (!has_mirror_room<NodeIdx>(count, dual_shift)) throw std::overflow_error(kNodeOverflowMessage);
}

// Doubling n primal nodes at offset dual_shift and `arcs` primal arcs: every mirrored node index
// stays below NO_NODE and every mirrored arc index below PARENT_ORPHAN.
template <class ArcIdx, class NodeIdx>
inline void check_doubling_room(std::uint64_t n, std::uint64_t dual_shift, std::uint64_t arcs) {
  constexpr std::uint64_t kMaxArc = std::numeric_limits<ArcIdx>::max();
  check_mirror_room<NodeIdx>(n, dual_shift);
  if (arcs > (kMaxArc - 2) / 2) throw std::overflow_error(kArcOverflowMessage);
}

// The value at p, loaded exactly once: the compiler may neither repeat nor drop the load. For
// the caller's arrays, which another thread may rewrite while they are read.
template <class T>
inline T read_once(const T* p) {
  return *static_cast<const volatile T*>(p);
}

// Grows (or shrinks) the node array to n nodes; new nodes hold the default values. Growth is
// geometric; a count beyond the greatest size throws the library's std::length_error, exhausted
// memory std::bad_alloc, both before anything changes.
template <class NodeT>
inline void resize_nodes(RecordVector<NodeT>& nodes, std::uint64_t n) {
  static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));
  nodes.resize(static_cast<std::size_t>(n), NodeT::defaults());
}

// Record sizes: first_arc, next_active, parent_arc, overlay, terminal_cap, flags.
template <class Cap, class ArcIdx, class NodeIdx>
constexpr std::size_t kNodeSize = 2 * sizeof(ArcIdx) + sizeof(NodeIdx) + 4 + sizeof(NodeIdx) +
                                  sizeof(Cap) + 1;

#define TAVIK_CHECK_RECORDS(CAP, ARC, NODE)                                                  \
  static_assert(sizeof(Node<CAP, ARC, NODE>) == kNodeSize<CAP, ARC, NODE>);                 \
  static_assert(sizeof(Arc<CAP, ARC, NODE>) == sizeof(NODE) + sizeof(ARC) + sizeof(CAP));   \
  static_assert(std::is_trivially_copyable_v<Node<CAP, ARC, NODE>>);                        \
  static_assert(std::is_trivially_default_constructible_v<Node<CAP, ARC, NODE>>);            \
  static_assert(std::is_trivially_copyable_v<Arc<CAP, ARC, NODE>>);
#define TAVIK_CHECK_RECORDS_CAP(CAP)                       \
  TAVIK_CHECK_RECORDS(CAP, std::uint32_t, std::uint32_t) \
  TAVIK_CHECK_RECORDS(CAP, std::uint32_t, std::uint64_t) \
  TAVIK_CHECK_RECORDS(CAP, std::uint64_t, std::uint32_t) \
  TAVIK_CHECK_RECORDS(CAP, std::uint64_t, std::uint64_t)
TAVIK_CHECK_RECORDS_CAP(std::int16_t)
TAVIK_CHECK_RECORDS_CAP(std::int32_t)
TAVIK_CHECK_RECORDS_CAP(std::int64_t)
TAVIK_CHECK_RECORDS_CAP(float)
TAVIK_CHECK_RECORDS_CAP(double)
#undef TAVIK_CHECK_RECORDS_CAP
#undef TAVIK_CHECK_RECORDS

static_assert(sizeof(Node<std::int32_t, std::uint32_t, std::uint32_t>) == 25);
static_assert(sizeof(Arc<std::int32_t, std::uint32_t, std::uint32_t>) == 12);
static_assert(sizeof(Node<double, std::uint64_t, std::uint64_t>) == 45);

}  // namespace tavik
