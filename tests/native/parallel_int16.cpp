// Parallel solver behaviour in the four index combinations of Cap Int16.
#include "parallel_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Int16, ParallelTyped, CombosOf<int16_t>, ComboNames);
}  // namespace tavik_test
