/*
 * Matches a fast call's positional and keyword values to a fixed list of parameter names, and
 * words the TypeErrors for calls that do not fit. Positional values fill the slots first, keywords
 * then claim the slots still null, and a last pass reports the slots left empty. A null slot means
 * "not given yet" throughout, so the order of these passes matters. The slots hold borrowed
 * references that callers must not release.
 */
#include "py/args.hpp"

#include <string>

#include "base/error.hpp"

namespace corvane::py {
namespace {

// Joins names[which[i]] as English: 'a' for one, 'a' and 'b' for two, 'a', 'b', and 'c' for three.
std::string quoted_list(const char* const* names, const std::size_t* which, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += (i + 1 == n) ? (n > 2 ? ", and " : " and ") : ", ";
    out += '\'';
    out += names[which[i]];
    out += '\'';
  }
  return out;
}

}  // namespace

bool bind_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* const* names, std::size_t count, PyObject** out) {
  const std::string fn = std::string(function) + "()";
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
  // Checked before the copy below, which would otherwise write past the end of out.
  if (nargs < 0 || static_cast<std::size_t>(nargs) > count) {
    PyErr_SetString(PyExc_TypeError,
                    format_message("{} takes {} positional arguments but {} {} given", fn, count, nargs,
                                   nargs == 1 ? "was" : "were")
                        .c_str());
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (!key) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) return false;
    const std::string key_name(text, static_cast<std::size_t>(size));
    // count serves as "no match", since valid indexes stop at count - 1.
    std::size_t match = count;
    for (std::size_t i = 0; i < count; ++i)
      if (key_name == names[i]) match = i;
    if (match == count) {
      PyErr_SetString(PyExc_TypeError,
                      format_message("{} got an unexpected keyword argument '{}'", fn, key_name).c_str());
      return false;
    }
    // Filled by position or by an earlier keyword: with names {name, blob}, one positional value
    // plus name=... ends here.
    if (out[match] != nullptr) {
      PyErr_SetString(PyExc_TypeError,
                      format_message("{} got multiple values for argument '{}'", fn, key_name).c_str());
      return false;
    }
    // Keyword values follow the positional ones in args, in kwnames order.
    out[match] = args[nargs + k];
  }
  std::size_t missing[8];
  std::size_t n_missing = 0;
  for (std::size_t i = 0; i < count && n_missing < 8; ++i)
    if (out[i] == nullptr) missing[n_missing++] = i;
  if (n_missing > 0) {
    PyErr_SetString(PyExc_TypeError,
                    format_message("{} missing {} required positional {}: {}", fn, n_missing,
                                   n_missing == 1 ? "argument" : "arguments",
                                   quoted_list(names, missing, n_missing))
                        .c_str());
    return false;
  }
  return true;
}

void argument_type_error(const char* name, const std::string& message) {
  PyErr_SetString(PyExc_TypeError, format_message("argument '{}': {}", name, message).c_str());
}

// Failures fall back to "object" and clear their error, so the caller can raise its own TypeError.
std::string type_name(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  // Copied before the Py_DECREF below, because text points into the name object.
  std::string out = text ? std::string(text, static_cast<std::size_t>(size)) : std::string("object");
  if (!text) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

}  // namespace corvane::py
