// Parallel solver behaviour in the four index combinations of Cap Float32.
#include "parallel_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Float32, ParallelTyped, CombosOf<float>, ComboNames);
}  // namespace tavik_test
