// Parallel solver behaviour in the four index combinations of Cap Int32.
#include "parallel_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Int32, ParallelTyped, CombosOf<int32_t>, ComboNames);
}  // namespace tavik_test
