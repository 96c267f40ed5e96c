// `analyze(manifest)`: the model-manifest check, from Python bytes to a summary tuple.

#include <array>
#include <span>

#include "base/error.hpp"
#include "manifest/manifest.hpp"
#include "py/args.hpp"
#include "py/barrier.hpp"
#include "py/functions.hpp"
#include "py/raise.hpp"

namespace corvane::py {

// On failure this returns nullptr with a Python error set: a TypeError for a bad call or a
// non-bytes argument, or the check's own message through raise_runtime_error.
PyObject* analyze(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return exception_barrier([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames = {"manifest"};
    std::array<PyObject*, 1> bound{};
    if (!bind_arguments("analyze", args, nargs, kwnames, kNames, bound)) return nullptr;
    PyObject* manifest = bound[0];
    if (!PyBytes_Check(manifest)) {
      argument_type_error("manifest", format_message("'{}' object cannot be converted to 'PyBytes'", type_name(manifest)));
      return nullptr;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Because a size pointer is passed, zero bytes inside the manifest are accepted. The pointer
    // borrows the object's buffer, which the caller's argument reference keeps alive for the call.
    if (PyBytes_AsStringAndSize(manifest, &data, &size) < 0) return nullptr;

    manifest::ManifestSummary summary;
    const std::span text(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(size));
    if (Status err = manifest::check_manifest(text, summary)) {
      raise_runtime_error(err->message);
      return nullptr;
    }
    // O takes its own reference to Py_True. K reads an unsigned long long from the varargs, hence
    // the casts.
    return Py_BuildValue("(OKK)", Py_True, static_cast<unsigned long long>(summary.total_objects),
                         static_cast<unsigned long long>(summary.surrogates));
  });
}

}  // namespace corvane::py
