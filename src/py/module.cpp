// Module initialisation: one module per process, its functions added in a fixed order, each name
// appended to __all__.

#include <cstdint>

#include "py/functions.hpp"

namespace corvane::py {
namespace {

// Gives functions of differing signatures the one pointer type a method table holds. The
// interpreter casts back according to the flags, so each entry's METH_ flags must match its
// function's real parameters.
template <auto F>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Function objects keep pointers to these entries, hence the static storage. The null name at the
// end stops the loop in init_core_module.
PyMethodDef kFunctions[] = {
    {"handlers", as_cfunction<&handlers>(), METH_NOARGS,
     "handlers()\n--\n\nInternal: the table of native kernels registered at import."},
    {"analyze", as_cfunction<&analyze>(), METH_FASTCALL | METH_KEYWORDS,
     "analyze(manifest)\n--\n\nInternal: checks a model before it is compiled."},
    {"load_asset", as_cfunction<&load_asset>(), METH_FASTCALL | METH_KEYWORDS,
     "load_asset(name, blob)\n--\n\nInternal: decrypts a shipped pretrained asset."},
    {"has_asset_key", as_cfunction<&has_asset_key>(), METH_NOARGS,
     "has_asset_key()\n--\n\nInternal: whether this build can decrypt shipped pretrained assets."},
    {"nn_plan", as_cfunction<&nn_plan>(), METH_FASTCALL | METH_KEYWORDS,
     "nn_plan(program)\n--\n\nInternal: validates a network program and returns its buffer layout."},
    {"trees_shape", as_cfunction<&trees_shape>(), METH_FASTCALL | METH_KEYWORDS,
     "trees_shape(spec)\n--\n\nInternal: validates a tree ensemble spec and returns its shape."},
    {nullptr, nullptr, 0, nullptr},
};

// The method slot is null because init_core_module adds the functions itself.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Holds -1 until the first import; real interpreter ids are not negative. Once set, it is not
// reset, even if that import fails later.
std::int64_t owner_interpreter = -1;
// Owns one reference to the finished module, which is never released here.
PyObject* the_module = nullptr;

// Returns false with a Python error set. PyModule_AddObjectRef takes its own reference, so the
// local ones are released on success and failure alike.
bool add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  PyObject* function = PyCFunction_NewEx(def, module, module_name);
  if (!function) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // The first function finds no __all__; the lookup's exception must be cleared before the list
    // is created.
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(function);
      return false;
    }
  }
  PyObject* name = PyUnicode_FromString(def->ml_name);
  // The short circuit stops at the first failure, leaving its exception in place.
  bool ok = name && PyList_Append(all, name) == 0 &&
            PyModule_AddObjectRef(module, def->ml_name, function) == 0;
  Py_XDECREF(name);
  Py_DECREF(all);
  Py_DECREF(function);
  return ok;
}

bool init_core_module(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return false;
  bool ok = true;
  for (PyMethodDef* def = kFunctions; ok && def->ml_name != nullptr; ++def)
    ok = add_function(module, module_name, def);
  Py_DECREF(module_name);
  return ok;
}

}  // namespace
}  // namespace corvane::py

PyMODINIT_FUNC PyInit__core() {
  using namespace corvane::py;
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = interpreter ? PyInterpreterState_GetID(interpreter) : -1;
  if (id < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot read the interpreter id");
    return nullptr;
  }
  if (owner_interpreter == -1) owner_interpreter = id;
  if (owner_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "corvane._core does not support subinterpreters: it is loaded in another interpreter");
    return nullptr;
  }
  // A repeated initialisation in the owning interpreter gets the same module back, with a new
  // reference for the caller.
  if (the_module) {
    Py_INCREF(the_module);
    return the_module;
  }
  PyObject* module = PyModule_Create(&kModule);
  if (!module) return nullptr;
  if (!init_core_module(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  // Stored only after every function was added, so a half-built module is never handed out later.
  // The extra reference belongs to the global; the original one goes to the caller.
  the_module = module;
  Py_INCREF(the_module);
  return module;
}
