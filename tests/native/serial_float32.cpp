// Serial solver behaviour in the four index combinations of Cap Float32.
#include "serial_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Float32, SerialTyped, CombosOf<float>, ComboNames);
}  // namespace tavik_test
