// The solver types of Cap Float64, compiled apart so that the five Caps build in parallel.
#include "_tavik_solver_type.hpp"

template int tavik::binding::register_cap_types<double>(PyObject* module) noexcept;
