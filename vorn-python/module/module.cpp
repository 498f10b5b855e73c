// The module vorn._native: a multi-phase definition with one execution step
// that registers the Client class, the 24 result classes and the module
// functions, each name appended to __all__ in registration order. The
// module has no state of its own; its type objects are made once per
// process and shared by every module object the import system creates.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "py.hpp"
#include "vorn_core/compose.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_native::module {

namespace {

inline constexpr std::size_t kComposeSourceLimit = 1048576;

PyObject* native_version(PyObject*, PyObject*) { return PyUnicode_FromString(VORN_RELEASE); }

PyObject* protocol_version(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(vorn_service::wire::kProtocolVersion);
}

}  // namespace

// Every copy here may run out of memory, the source's first: the entry's
// guard makes that MemoryError.
PyObject* plan_compose_yaml(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string source;
  if (!one_argument(args, kwargs, "plan_compose_yaml", "source", to_text, source)) return nullptr;
  if (source.size() > kComposeSourceLimit)
    return raise_value_error(fmt::format("Compose YAML exceeds the {}-byte limit", kComposeSourceLimit));
  auto plan = vorn_core::compose::parse_and_plan_compose_yaml(source);
  if (!plan) return raise_value_error(plan.error().display());
  std::string document;
  try {
    nlohmann::json tree = plan->document;
    document = tree.dump();
  } catch (const nlohmann::json::exception&) {
    return raise_runtime_error("could not encode Compose plan");
  }
  return make_record(compose_plan_row(*plan, std::move(document)));
}

namespace {

PyMethodDef kFunctions[] = {
    {"native_version", native_version, METH_NOARGS,
     "native_version()\n--\n\nReturn the native extension version, which must match the Python package."},
    {"protocol_version", protocol_version, METH_NOARGS,
     "protocol_version()\n--\n\nReturn the Vorn-owned daemon protocol version supported by this extension."},
    {"plan_compose_yaml", VORN_KW(entry<plan_compose_yaml>), METH_VARARGS | METH_KEYWORDS,
     "plan_compose_yaml(source)\n--\n\nParse and validate a caller-supplied Compose YAML document without reading\na "
     "path, contacting a daemon/engine, or writing state."},
    {"run_mcp", VORN_KW(entry<run_mcp>), METH_VARARGS | METH_KEYWORDS,
     "run_mcp(state_dir)\n--\n\nRun the native JSON-RPC MCP server on the caller's stdio streams.\n\nThe Python CLI "
     "uses this only as a packaged launcher. The protocol loop, the daemon\nclient and every lifecycle decision stay "
     "in the native extension."},
    {nullptr, nullptr, 0, nullptr},
};

// Appends `name` to __all__ (creating the list on first use) and sets the
// attribute; -1 with the exception set on failure.
int add(PyObject* module, PyObject*& all, const char* name, PyObject* value) {
  if (!value) return -1;
  if (!all) {
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) != 0) return -1;
  }
  PyObject* text = PyUnicode_FromString(name);
  if (!text) return -1;
  const int appended = PyList_Append(all, text);
  Py_DECREF(text);
  if (appended != 0) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "vorn._native can only be executed on a module object");
    return -1;
  }
  PyObject* all = nullptr;
  int result = -1;
  try {
    result = [&] {
      if (add(module, all, "Client", reinterpret_cast<PyObject*>(client_type())) != 0) return -1;
      for (int i = 0; i < kClassCount; ++i) {
        const Cls cls = static_cast<Cls>(i);
        if (add(module, all, result_name(cls), reinterpret_cast<PyObject*>(result_type(cls))) != 0) return -1;
      }
      PyObject* name = PyModule_GetNameObject(module);
      if (!name) return -1;
      for (PyMethodDef* def = kFunctions; def->ml_name; ++def) {
        PyObject* function = PyCFunction_NewEx(def, module, name);
        const int added = add(module, all, def->ml_name, function);
        Py_XDECREF(function);
        if (added != 0) {
          Py_DECREF(name);
          return -1;
        }
      }
      Py_DECREF(name);
      return 0;
    }();
  } catch (const std::bad_alloc&) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    result = -1;
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "vorn._native could not be initialised");
    result = -1;
  }
  Py_XDECREF(all);
  return result;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace vorn_native::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(&vorn_native::module::kDefinition);
}
