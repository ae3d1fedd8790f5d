// Serial solver behaviour in the four index combinations of Cap Float64.
#include "serial_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Float64, SerialTyped, CombosOf<double>, ComboNames);
}  // namespace tavik_test
