// Parallel solver behaviour in the four index combinations of Cap Float64.
#include "parallel_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Float64, ParallelTyped, CombosOf<double>, ComboNames);
}  // namespace tavik_test
