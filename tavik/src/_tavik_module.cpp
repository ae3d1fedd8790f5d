// Start-up of tavik._tavik: the module definition, its create and exec steps, the one-interpreter
// rule, the process-wide constants and the registration of the solver types.
//
// Process-wide records, read and written only under the interpreter lock:
//  1. first_interpreter_id: the interpreter in which the module was first created; set once.
//  2. loaded_module: the module that an exec step initialises or has initialised; emptied only
//     when an exec step fails, so a later import starts afresh. The module has no unload step.
#include <cstring>

#include "_tavik.hpp"
#include "_tavik_combinations.hpp"

namespace tavik::binding {

namespace {

constexpr const char* kModuleName = "tavik._tavik";

PY_INT64_T first_interpreter_id = -1;
PyObject* loaded_module = nullptr;

const char* const kNameText[kNameCount] = {
    "expected_nodes", "expected_pairwise_terms", "expect_nonsubmodular", "expected_blocks",
    "num",            "block",                   "i",                    "j",
    "e0",             "e1",                      "e00",                  "e01",
    "e10",            "e11"};

// The builtins that the module looks up at start-up, in this order.
const char* const kBuiltinNames[] = {"range",     "TypeError", "ValueError", "MemoryError",
                                     "enumerate", "Ellipsis",  "id",         "IndexError"};
PyObject* builtins[sizeof kBuiltinNames / sizeof kBuiltinNames[0]];

PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
  return PyInterpreterState_Get();
#else
  return PyThreadState_Get()->interp;
#endif
}

// An interned string with its hash computed; kept for the life of the process.
PyObject* make_name(const char* text) noexcept {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s != nullptr && PyObject_Hash(s) == -1) Py_CLEAR(s);
  return s;
}

// Copies spec.<from> to the module dict's <to>; a spec without the attribute skips the copy.
int copy_spec_to_module(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool skip_none) noexcept {
  OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return 0;
    }
    return -1;
  }
  if (skip_none && value.get() == Py_None) return 0;
  return PyDict_SetItemString(dict, to, value.get());
}

// "M.m" of the running interpreter, read from its version string, in `out`.
void runtime_version(char* out, std::size_t size) noexcept {
  const char* v = Py_GetVersion();
  int major = 0, minor = 0;
  while (*v >= '0' && *v <= '9' && major < 1000) major = major * 10 + (*v++ - '0');
  if (*v == '.') ++v;
  while (*v >= '0' && *v <= '9' && minor < 1000) minor = minor * 10 + (*v++ - '0');
  PyOS_snprintf(out, size, "%d.%d", major, minor);
}

// RuntimeWarning when the interpreter's major or minor version differs from the build's.
int check_version() noexcept {
  char built[32], running[32];
  PyOS_snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  runtime_version(running, sizeof running);
  if (std::strcmp(built, running) == 0) return 0;
  char message[256];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, kModuleName, running);
  return PyErr_WarnEx(nullptr, message, 1);
}

// NameError "name '%U' is not defined" when the builtins module lacks `name`.
PyObject* lookup_builtin(PyObject* builtins_module, PyObject* name) noexcept {
  PyObject* result = PyObject_GetAttr(builtins_module, name);
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return result;
}

int make_constants() noexcept {
  for (int k = 0; k < kNameCount; ++k) {
    if (constants.names[k] == nullptr) constants.names[k] = make_name(kNameText[k]);
    if (constants.names[k] == nullptr) return -1;
  }
  if (constants.pickling_message == nullptr) {
    constants.pickling_message =
        PyUnicode_FromString("no default __reduce__ due to non-trivial __cinit__");
    if (constants.pickling_message == nullptr) return -1;
  }
  return 0;
}

int register_solver_types(PyObject*, TypeList<>) noexcept { return 0; }

template <class Cap, class... Rest>
int register_solver_types(PyObject* module, TypeList<Cap, Rest...>) noexcept {
  if (register_cap_types<Cap>(module) < 0) return -1;
  return register_solver_types(module, TypeList<Rest...>{});
}

// Readies and registers every solver type in registration order.
int register_solver_types(PyObject* module) noexcept {
  return register_solver_types(module, CapTypes{});
}

// ---- Create and exec steps ----

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
  const PY_INT64_T id = PyInterpreterState_GetID(current_interpreter());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (first_interpreter_id == -1) {
    first_interpreter_id = id;
  } else if (first_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (loaded_module != nullptr) {
    Py_INCREF(loaded_module);
    return loaded_module;
  }
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  OwnedRef module = OwnedRef::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());
  if (dict == nullptr) return nullptr;
  if (copy_spec_to_module(spec, dict, "loader", "__loader__", false) < 0 ||
      copy_spec_to_module(spec, dict, "origin", "__file__", false) < 0 ||
      copy_spec_to_module(spec, dict, "parent", "__package__", false) < 0 ||
      copy_spec_to_module(spec, dict, "submodule_search_locations", "__path__", true) < 0) {
    return nullptr;
  }
  return module.release();
}

// The exec steps after the version check; `dict` is set once the module's dict is known.
int exec_steps(PyObject* module, PyObject*& dict, int& line) {
  line = __LINE__;
  if (constants.empty_tuple == nullptr) {
    constants.empty_tuple = PyTuple_New(0);
    if (constants.empty_tuple == nullptr) return -1;
  }
  Py_INCREF(module);
  loaded_module = module;
  line = __LINE__;
  dict = PyModule_GetDict(module);
  if (dict == nullptr) return -1;
  constants.module_dict = dict;
  line = __LINE__;
  PyObject* builtins_module = PyImport_AddModule("builtins");  // borrowed
  if (builtins_module == nullptr) return -1;
  line = __LINE__;
  if (PyObject_SetAttrString(module, "__builtins__", builtins_module) < 0) return -1;
  line = __LINE__;
  if (make_constants() < 0) return -1;
  line = __LINE__;
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (modules == nullptr) return -1;
  PyObject* entry = PyDict_GetItemString(modules, kModuleName);
  if (entry == nullptr && PyDict_SetItemString(modules, kModuleName, module) < 0) return -1;
  line = __LINE__;
  for (std::size_t k = 0; k < sizeof kBuiltinNames / sizeof kBuiltinNames[0]; ++k) {
    OwnedRef name = OwnedRef::steal(make_name(kBuiltinNames[k]));
    if (!name) return -1;
    PyObject* value = lookup_builtin(builtins_module, name.get());
    if (value == nullptr) return -1;
    Py_XSETREF(builtins[k], value);
  }
  line = __LINE__;
  if (register_solver_types(module) < 0) return -1;
  line = __LINE__;
  OwnedRef test = OwnedRef::steal(PyDict_New());
  if (!test || PyDict_SetItemString(dict, "__test__", test.get()) < 0) return -1;
  return 0;
}

int module_exec(PyObject* module) noexcept {
  if (loaded_module != nullptr) {
    if (loaded_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module '_tavik' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  if (check_version() < 0) return -1;
  PyObject* dict = nullptr;
  int line = __LINE__;
  int status;
  try {
    status = exec_steps(module, dict, line);
  } catch (...) {
    translate_current_exception();
    status = -1;
  }
  if (status == 0) return 0;
  if (loaded_module != nullptr) {
    if (dict != nullptr) add_traceback_entry("init tavik._tavik", line, source_name(__FILE__));
    constants.module_dict = nullptr;
    Py_CLEAR(loaded_module);
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init tavik._tavik");
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr}};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavik",       // m_name
    nullptr,        // m_doc
    0,              // m_size: all state is process-wide
    module_methods,
    module_slots,
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

}  // namespace

// ---- Registration of one type ----

// Puts the refusing __reduce__ and __setstate__ of the type's method table in place: the type
// must not pickle by other means (its own __getstate__ or __reduce_ex__).
int install_pickling_refusal(PyTypeObject* type) noexcept {
  PyObject* dict = type->tp_dict;
  auto fail = [type]() {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", type->tp_name);
    }
    return -1;
  };
  if (dict == nullptr) return fail();
  const auto same_as_object = [type](const char* name) {
    OwnedRef mine = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    if (!mine) {
      PyErr_Clear();
      return true;
    }
    OwnedRef base = OwnedRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name));
    PyErr_Clear();
    return base && mine.get() == base.get();
  };
  if (!same_as_object("__getstate__") || !same_as_object("__reduce_ex__")) return fail();
  const char* const refusing[] = {"__reduce__", "__setstate__"};
  for (const char* name : refusing) {
    PyObject* method = PyDict_GetItemString(dict, name);  // borrowed
    if (method == nullptr || !PyObject_TypeCheck(method, &PyMethodDescr_Type) ||
        PyDescr_TYPE(method) != type) {
      return fail();
    }
    if (PyDict_SetItemString(dict, name, method) < 0) return fail();
  }
  PyType_Modified(type);
  return 0;
}

int register_solver_type(PyObject* module, PyTypeObject* type, const char* name) noexcept {
  if (PyType_Ready(type) < 0) return -1;
  if (PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  return install_pickling_refusal(type);
}

}  // namespace tavik::binding

// The module is compiled with hidden visibility, and before CPython 3.9 PyMODINIT_FUNC gives
// the function no visibility of its own on ELF platforms: it is exported here.
#if defined(__GNUC__) && !defined(_WIN32)
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tavik(void)
#else
PyMODINIT_FUNC PyInit__tavik(void)
#endif
{
  return PyModuleDef_Init(&tavik::binding::module_def);
}
