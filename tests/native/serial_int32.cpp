// Serial solver behaviour in the four index combinations of Cap Int32.
#include "serial_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Int32, SerialTyped, CombosOf<int32_t>, ComboNames);
}  // namespace tavik_test
