// Parallel solver behaviour in the four index combinations of Cap Int64.
#include "parallel_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Int64, ParallelTyped, CombosOf<int64_t>, ComboNames);
}  // namespace tavik_test
