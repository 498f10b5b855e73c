#pragma once
// The module's binding layer over the CPython stable interface (3.10 level):
// argument conversions that raise the interpreter's errors naming the
// parameter, the lock-released run of native work that never lets a C++
// exception through and always takes the lock again, and the result types.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "records.hpp"
#include "vorn_native/checks.hpp"

namespace vorn_native::module {

// Each converter sets the Python error and returns false on refusal.
// A str, or a path-like object giving a str: the file-system encoding's
// bytes (escaped undecodable bytes become the raw bytes again).
bool to_path(PyObject* value, const char* function, const char* name, std::string& out);
// A str, as UTF-8 (a lone surrogate raises UnicodeEncodeError).
bool to_text(PyObject* value, const char* function, const char* name, std::string& out);
// An int or an object with an integer index; OverflowError outside the range.
bool to_u64(PyObject* value, const char* function, const char* name, std::uint64_t& out);
bool to_u32(PyObject* value, const char* function, const char* name, std::uint32_t& out);
// Exactly a bool.
bool to_flag(PyObject* value, const char* function, const char* name, bool& out);
// TypeError for a required keyword-only argument that was not given.
bool required(PyObject* value, const char* function, const char* name);

PyObject* raise_value_error(const std::string& text);
PyObject* raise_runtime_error(const std::string& text);

// Runs `work` (giving std::expected<T, std::string>) with the interpreter
// lock released; the lock is taken again on every path, and a C++
// exception becomes the fixed native-failure text.
template <class T, class F>
std::expected<T, std::string> released(F&& work) {
  std::expected<T, std::string> out = std::unexpected(std::string(checks::kNativeFailure));
  PyThreadState* saved = PyEval_SaveThread();
  try {
    out = std::forward<F>(work)();
  } catch (...) {
    out = std::unexpected(std::string(checks::kNativeFailure));
  }
  PyEval_RestoreThread(saved);
  return out;
}

// The type objects, created once per process on first use; borrowed.
PyTypeObject* client_type();
PyTypeObject* result_type(Cls cls);
const char* result_name(Cls cls);
// A new instance of the record's class, or nullptr with the error set.
PyObject* make_record(const RowPtr& row);

// The module functions.
PyObject* plan_compose_yaml(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* run_mcp(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vorn_native::module
