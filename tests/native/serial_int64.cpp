// Serial solver behaviour in the four index combinations of Cap Int64.
#include "serial_typed.hpp"

namespace tavik_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Int64, SerialTyped, CombosOf<int64_t>, ComboNames);
}  // namespace tavik_test
