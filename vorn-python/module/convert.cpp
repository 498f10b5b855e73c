/*
 * Turns Python arguments into C++ values and C++ failure texts into Python exceptions. The
 * converters share one contract: on success they write through the out reference and return true,
 * and on failure they return false with a Python exception set, so the caller only has to pass the
 * failure on. The raise functions return null, so a method can return their result directly.
 */
#include "py.hpp"

namespace vorn_native::module {

namespace {

// The pointer refers to a thread-local string that the next call on the same thread overwrites, so
// it must be used before then. The closing PyErr_Clear drops any pending exception, so call this
// before raising, not after.
const char* type_name(PyObject* value) {
  // The limited interface has no tp_name access at 3.10; ask the type.
  static thread_local std::string name;
  name = "object";
  if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__")) {
    if (const char* s = PyUnicode_Check(n) ? PyUnicode_AsUTF8AndSize(n, nullptr) : nullptr) name = s;
    Py_DECREF(n);
  }
  PyErr_Clear();
  return name.c_str();
}

// The copies into `out` may run out of memory: the caller's guard makes
// that MemoryError, and the holders release what they hold.
bool fs_bytes(PyObject* text, std::string& out) {
  const Owned encoded(PyUnicode_EncodeFSDefault(text));
  if (!encoded) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

PyObject* raise_text(PyObject* type, const std::string& text) {
  // Replacing malformed UTF-8 keeps a bad byte in the text from turning the intended exception
  // into a decoding error.
  const Owned message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace

bool to_path(PyObject* value, const char* function, const char* name, std::string& out) {
  if (PyUnicode_Check(value)) return fs_bytes(value, out);
  if (!PyBytes_Check(value) && PyObject_HasAttrString(value, "__fspath__")) {
    const Owned path(PyOS_FSPath(value));
    if (!path) return false;
    // A path object may also yield bytes, which is refused just as a plain bytes argument is.
    if (PyUnicode_Check(path.get())) return fs_bytes(path.get(), out);
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a str path, not a path of %s", function, name,
                 type_name(path.get()));
    return false;
  }
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or os.PathLike giving str, not %s", function, name,
               type_name(value));
  return false;
}

bool to_text(PyObject* value, const char* function, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, name, type_name(value));
    return false;
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object, so it is copied out. A lone surrogate has no UTF-8
  // form and fails here with the exception already set.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_u64(PyObject* value, const char* function, const char* name, std::uint64_t& out) {
  // bool is a subclass of int, so True passes as 1, while a float has no __index__ and is refused.
  if (!PyLong_Check(value) && !PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", function, name, type_name(value));
    return false;
  }
  PyObject* index = PyNumber_Index(value);
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // 2**64 - 1 is both a valid result and the error marker, so only a pending exception tells them
  // apart. Both -1 and 2**64 arrive here as OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be between 0 and 2**64 - 1", function, name);
    }
    return false;
  }
  out = v;
  return true;
}

bool to_u32(PyObject* value, const char* function, const char* name, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!to_u64(value, function, name, wide)) {
    // Restates the range for 32 bits: 2**64 fails in to_u64 and is reworded here, while 2**32
    // passes that call and is caught by the check below.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be between 0 and 2**32 - 1", function, name);
    }
    return false;
  }
  if (wide > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be between 0 and 2**32 - 1", function, name);
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool to_flag(PyObject* value, const char* function, const char* name, bool& out) {
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", function, name, type_name(value));
    return false;
  }
  // Python has a single True object, so comparing identity is enough.
  out = value == Py_True;
  return true;
}

bool required(PyObject* value, const char* function, const char* name) {
  if (value) return true;
  PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", function, name);
  return false;
}

bool one_argument(PyObject* args, PyObject* kwargs, const char* function, const char* name,
                  bool (*convert)(PyObject*, const char*, const char*, std::string&), std::string& out) {
  char* names[] = {const_cast<char*>(name), nullptr};
  // The text after the colon is the function name that the parser puts in its own error messages,
  // as in "O:run_mcp".
  const std::string format = std::string("O:") + function;
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), names, &value)) return false;
  return convert(value, function, name, out);
}

PyObject* raise_value_error(const std::string& text) { return raise_text(PyExc_ValueError, text); }

PyObject* raise_runtime_error(const std::string& text) { return raise_text(PyExc_RuntimeError, text); }

PyObject* raise_runtime_error(const NativeFailure& failure) {
  // Sets nothing, so the Python exception must already be pending: returning null without one
  // makes the interpreter raise SystemError.
  if (failure.interrupted) return nullptr;
  return raise_text(PyExc_RuntimeError, failure.text);
}

}  // namespace vorn_native::module
