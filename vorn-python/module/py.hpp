#pragma once
// The module's binding layer over the CPython stable interface (3.10 level):
// argument conversions that raise the interpreter's errors naming the
// parameter, the lock-released run of native work that always takes the
// lock again and answers Ctrl-C, the guard that lets no C++ exception
// through an entry point, and the result types.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <expected>
#include <string>
#include <utility>

#include "records.hpp"
#include "vorn_native/checks.hpp"
#include "vorn_native/interrupt.hpp"

namespace vorn_native::module {

// A new reference, released when the holder goes (an exception included).
class Owned {
 public:
  explicit Owned(PyObject* o = nullptr) noexcept : o_(o) {}
  ~Owned() { Py_XDECREF(o_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PyObject* get() const noexcept { return o_; }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  PyObject* o_;
};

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
// The one argument of a callable that takes exactly one, `name`, given by
// position or by keyword, converted by `convert` (to_path or to_text).
bool one_argument(PyObject* args, PyObject* kwargs, const char* function, const char* name,
                  bool (*convert)(PyObject*, const char*, const char*, std::string&), std::string& out);

// The whole text becomes the message, a NUL or a stray byte included (a
// stray byte as U+FFFD).
PyObject* raise_value_error(const std::string& text);
PyObject* raise_runtime_error(const std::string& text);

// What native work that gave no value ends with: the RuntimeError text, or
// an exception a signal handler raised while it waited, already set.
struct NativeFailure {
  std::string text;
  bool interrupted = false;
};
// Nothing for an interrupted call (its exception is set); else the
// RuntimeError of the text.
PyObject* raise_runtime_error(const NativeFailure& failure);

// The interpreter lock released for native work, taken again when this
// goes, on every path (an exception goes on once the lock is held). Meanwhile
// the native calls of this thread that wait ask, about every 100 ms, whether
// to end: the lock is taken for a moment and the interpreter's signal
// handlers run; one that raises (Ctrl-C's KeyboardInterrupt, in the main
// thread) ends the call, and its exception is the call's.
class Unlocked {
 public:
  Unlocked() noexcept : saved_(PyEval_SaveThread()), scope_(interrupt::Check{&Unlocked::check, this}) {}
  ~Unlocked() { PyEval_RestoreThread(saved_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  // A signal handler raised; its exception waits in this thread's state.
  bool interrupted() const noexcept { return interrupted_; }

 private:
  static bool check(void* self) {
    auto* u = static_cast<Unlocked*>(self);
    if (u->interrupted_) return true;
    PyEval_RestoreThread(u->saved_);
    u->interrupted_ = PyErr_CheckSignals() != 0;
    u->saved_ = PyEval_SaveThread();
    return u->interrupted_;
  }

  PyThreadState* saved_;
  bool interrupted_ = false;
  interrupt::Scope scope_;
};

// Runs `work` (giving std::expected<T, std::string>) with the interpreter
// lock released (Unlocked). A C++ exception goes on to the entry point's
// guard once the lock is held again.
template <class T, class F>
std::expected<T, NativeFailure> released(F&& work) {
  std::expected<T, std::string> out = std::unexpected(std::string());
  bool interrupted = false;
  {
    Unlocked unlocked;
    out = std::forward<F>(work)();
    interrupted = unlocked.interrupted();
  }
  if (interrupted) return std::unexpected(NativeFailure{std::string(), true});
  if (!out) return std::unexpected(NativeFailure{std::move(out.error()), false});
  return std::move(*out);
}

// The body of an entry point from Python: no C++ exception crosses into the
// interpreter. Out of memory is MemoryError; any other exception the
// module's native-failure RuntimeError.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, checks::kNativeFailure.data());
    return nullptr;
  }
}

// Entry points for the method and function tables, each its body guarded.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return F(self, args, kwargs); });
}
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* entry(PyObject* self, PyObject* arg) noexcept {
  return guarded([&] { return F(self, arg); });
}

// A METH_VARARGS | METH_KEYWORDS entry point as a table's PyCFunction slot
// holds it (the interpreter calls it back with the keywords).
#define VORN_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// An instance of one of the module's heap types: one C++ value, owned
// through a pointer from allocation to deallocation.
template <class T>
struct Holder {
  PyObject_HEAD
  T* value;
};

template <class T>
T& held(PyObject* self) {
  return *reinterpret_cast<Holder<T>*>(self)->value;
}

// A new instance of `type` (a Holder<T> type) holding T made of `value`, or
// nullptr with the error set (MemoryError when the copy does not fit).
template <class T, class V>
PyObject* new_holder(PyTypeObject* type, V&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  try {
    reinterpret_cast<Holder<T>*>(self)->value = new T(std::forward<V>(value));
  } catch (...) {
    reinterpret_cast<Holder<T>*>(self)->value = nullptr;
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// The deallocation slot of a Holder<T> type: the value, the instance, and
// the instance's reference to its type go.
template <class T>
void holder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Holder<T>*>(self)->value;
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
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
