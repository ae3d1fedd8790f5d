// The serial solver types of Cap Float32 and the registration of all its types, compiled apart
// so that the five Caps build in parallel.
#include "_tavik_solver_type.hpp"

template int tavik::binding::register_cap_types<float>(PyObject* module) noexcept;
