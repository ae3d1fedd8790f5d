// Serial solver behaviour in the four index combinations of Cap Int16.
#include "serial_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Int16, SerialTyped, CombosOf<int16_t>, ComboNames);
}  // namespace tavik_test
