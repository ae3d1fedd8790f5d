// The serial solver types of Cap Int64 and the registration of all its types, compiled apart
// so that the five Caps build in parallel.
#include "_tavik_solver_type.hpp"

template int tavik::binding::register_cap_types<std::int64_t>(PyObject* module) noexcept;
