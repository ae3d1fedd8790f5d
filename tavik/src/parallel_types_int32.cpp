// The parallel solver types of Cap Int32, compiled apart so that they build in parallel.
#include "parallel_types.hpp"

template const tavik::binding::RegisterFunction*
tavik::binding::parallel_registrations<std::int32_t>() noexcept;
