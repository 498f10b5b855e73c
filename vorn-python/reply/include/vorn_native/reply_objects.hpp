#pragma once
// A CI tool's reply text as Python objects: what Python's json.loads gives
// for that text, dict, list, str, int, float, bool and None alike, with
// each dict's keys in the order of the text. The reply is our own compact
// JSON, so it is read in one pass straight into the objects; a text that is
// anything else is handed to json.loads itself, which then gives its own
// objects or raises its own error.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace vorn_native {

// The objects of `text` (a new reference), or nullptr with the Python error
// set. `json` is the json module. Call with the interpreter lock held.
PyObject* reply_objects(PyObject* json, std::string_view text);

// The one-pass reading alone: the objects, or nullptr, with no Python error
// set, for a text it does not read (json.loads is left to decide what that
// text gives).
PyObject* read_reply_objects(std::string_view text);

}  // namespace vorn_native
