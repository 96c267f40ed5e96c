// `load_asset(name, blob)` and `has_asset_key()`: the encrypted-asset loader.

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "assets/container.hpp"
#include "assets/key.hpp"
#include "base/error.hpp"
#include "py/args.hpp"
#include "py/barrier.hpp"
#include "py/functions.hpp"
#include "py/raise.hpp"

namespace corvane::py {

// Both arguments are checked and viewed in place before decryption starts. The name and blob views
// borrow from the caller's objects, so they hold only for this call.
PyObject* load_asset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return exception_barrier([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kNames = {"name", "blob"};
    std::array<PyObject*, 2> bound{};
    if (!bind_arguments("load_asset", args, nargs, kwnames, kNames, bound)) return nullptr;
    auto [name_object, blob_object] = bound;
    if (!PyUnicode_Check(name_object)) {
      argument_type_error("name", format_message("'{}' object cannot be converted to 'PyString'", type_name(name_object)));
      return nullptr;
    }
    Py_ssize_t name_size = 0;
    const char* name_data = PyUnicode_AsUTF8AndSize(name_object, &name_size);
    if (!name_data) return nullptr;  // not encodable (lone surrogates): the codec's error stands
    if (!PyBytes_Check(blob_object)) {
      argument_type_error("blob", format_message("'{}' object cannot be converted to 'PyBytes'", type_name(blob_object)));
      return nullptr;
    }
    char* blob_data = nullptr;
    Py_ssize_t blob_size = 0;
    if (PyBytes_AsStringAndSize(blob_object, &blob_data, &blob_size) < 0) return nullptr;

    const std::string_view name(name_data, static_cast<std::size_t>(name_size));
    const std::span blob(reinterpret_cast<const unsigned char*>(blob_data), static_cast<std::size_t>(blob_size));
    // The plaintext is decrypted straight into the bytes object returned.
    // Owned until returned, so an exception after its allocation does not leak it.
    std::unique_ptr<PyObject, decltype(&Py_DecRef)> result(nullptr, &Py_DecRef);
    // The callback supplies the output buffer once the size is known. It returns null for a size
    // beyond PY_SSIZE_T_MAX, with no Python error set, or when the allocation fails, which leaves
    // a MemoryError set.
    const Status err = assets::decrypt_asset(name, blob, [&](std::size_t size) -> unsigned char* {
      if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return nullptr;
      result.reset(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
      return result ? reinterpret_cast<unsigned char*>(PyBytes_AsString(result.get())) : nullptr;
    });
    if (err) {
      // An error already set, such as that MemoryError, is kept rather than replaced by the status
      // message. On this path result still owns any bytes object it allocated and releases it, so
      // partial output is not returned.
      if (!PyErr_Occurred()) raise_runtime_error(err->message);
      return nullptr;
    }
    // Hands the single reference to the caller; without release() the destructor would drop it.
    return result.release();
  });
}

// Tries to load the key and reports only whether that worked: an error status becomes False and
// its message is discarded. The key itself stays in this local and is not passed to Python.
PyObject* has_asset_key(PyObject*, PyObject*) {
  return exception_barrier([&]() -> PyObject* {
    assets::AssetKey key;
    return PyBool_FromLong(!assets::load_asset_key(key));
  });
}

}  // namespace corvane::py
