// Binding: the Python types of the parallel solver for Cap Int16, compiled apart so that they
// build in parallel.
#include "parallel_types.hpp"

template const tavik::binding::RegisterFunction*
tavik::binding::parallel_registrations<std::int16_t>() noexcept;
