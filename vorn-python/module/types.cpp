// The 24 immutable result classes: heap types made once per process, with
// read-only properties only, no constructor reachable from Python, no
// subclassing, no instance dictionary and no comparison of their own.

#include <array>
#include <vector>

#include "py.hpp"

namespace vorn_native::module {

namespace {

// The strings must outlive the types: the property descriptors keep pointing at the names and
// documentation given here, which the literals in specs() satisfy. A field's place in the list is
// also the index of its value in Row::fields.
struct ClassSpec {
  const char* name;
  const char* qualified;
  const char* doc;  // nullptr: none
  std::vector<std::pair<const char*, const char*>> fields;  // name, documentation (or nullptr)
};

// Entries stand in the order of the Cls enumerators, because result_name and result_type index
// this array by the enumerator's value: Cls::JobLogPage is 4 and so finds the fifth entry. Within
// an entry, the field names follow the order of the values in the builders in records.cpp;
// "records" of JobLogPage has index 3 and names the fourth value. A forgotten entry would still
// compile and leave the last one with null names, so the enum, kClassCount and this table have to
// change together.
const std::array<ClassSpec, kClassCount>& specs() {
  static const std::array<ClassSpec, kClassCount> all = {{
      {"Status", "vorn._native.Status", nullptr,
       {{"registry_id", nullptr}, {"schema_version", nullptr}, {"resources", nullptr}, {"leases", nullptr},
        {"sessions", nullptr}, {"reconciliation_required", nullptr}}},
      {"DoctorReport", "vorn._native.DoctorReport",
       "Stable bounded health result returned by [`Client::doctor`]. Versions are\npresent only when the daemon's "
       "fixed Docker version probe succeeded.",
       {{"daemon", nullptr}, {"registry", nullptr}, {"engine", nullptr}, {"client_version", nullptr},
        {"server_version", nullptr}}},
      {"JobStatus", "vorn._native.JobStatus", "Immutable typed status for a daemon job.",
       {{"id", nullptr}, {"state", nullptr}, {"error", nullptr}}},
      {"JobLogRecord", "vorn._native.JobLogRecord", "One bounded daemon job-log record.",
       {{"cursor", nullptr}, {"line", nullptr}}},
      {"JobLogPage", "vorn._native.JobLogPage", "Immutable cursor page returned by [`Client::job_logs`].",
       {{"retained_from", nullptr},
        {"next", nullptr},
        {"gap", nullptr},
        {"records", "Records as an immutable tuple, in cursor order."}}},
      {"RegistryResource", "vorn._native.RegistryResource",
       "A path-safe managed resource diagnostic. Workspace/scope bindings are not\nexposed by this Python API.",
       {{"id", nullptr}, {"kind", nullptr}, {"name", nullptr}, {"stack", nullptr}, {"generation", nullptr},
        {"state", nullptr}, {"retention", nullptr}, {"created_at", nullptr}, {"last_used", nullptr}}},
      {"RegistryResourcePage", "vorn._native.RegistryResourcePage", nullptr, {{"next", nullptr}, {"records", nullptr}}},
      {"SetupGcCandidate", "vorn._native.SetupGcCandidate",
       "Safe logical identity returned by a GC preview; not an engine deletion\nhandle. A future apply must obtain "
       "and revalidate ownership independently.",
       {{"id", nullptr}, {"name", nullptr}, {"generation", nullptr}, {"token", nullptr}, {"reason", nullptr}}},
      {"SetupGcPreviewCounts", "vorn._native.SetupGcPreviewCounts", nullptr,
       {{"protected_not_retired", nullptr}, {"protected_ambiguous_use", nullptr}, {"protected_lease", nullptr},
        {"protected_session", nullptr}, {"excluded_unmanaged", nullptr}}},
      {"SetupGcPreviewPage", "vorn._native.SetupGcPreviewPage", nullptr,
       {{"next", nullptr}, {"counts", nullptr}, {"candidates", nullptr}}},
      {"ManifestVolumeGcCandidate", "vorn._native.ManifestVolumeGcCandidate", nullptr,
       {{"id", nullptr}, {"name", nullptr}, {"generation", nullptr}, {"token", nullptr}, {"reason", nullptr}}},
      {"ManifestVolumeGcPreviewCounts", "vorn._native.ManifestVolumeGcPreviewCounts", nullptr,
       {{"protected_not_retired", nullptr}, {"protected_policy", nullptr}, {"protected_ambiguous_use", nullptr},
        {"protected_lease", nullptr}, {"protected_session", nullptr}, {"protected_intent", nullptr},
        {"excluded_unmanaged", nullptr}}},
      {"ManifestVolumeGcPreviewPage", "vorn._native.ManifestVolumeGcPreviewPage", nullptr,
       {{"next", nullptr}, {"counts", nullptr}, {"candidates", nullptr}}},
      {"ManifestVolumeGcApplyResult", "vorn._native.ManifestVolumeGcApplyResult", nullptr,
       {{"removed", nullptr}, {"reconciled_missing", nullptr}}},
      {"SetupReconcileRecord", "vorn._native.SetupReconcileRecord", nullptr,
       {{"id", nullptr}, {"name", nullptr}, {"generation", nullptr}, {"drift", nullptr}, {"repair_token", nullptr}}},
      {"SetupReconcilePreviewPage", "vorn._native.SetupReconcilePreviewPage", nullptr,
       {{"next", nullptr}, {"records", nullptr}}},
      {"SetupReconcileMissingRepairResult", "vorn._native.SetupReconcileMissingRepairResult", nullptr,
       {{"repaired", nullptr}, {"already_repaired", nullptr}}},
      {"SetupGcApplyResult", "vorn._native.SetupGcApplyResult", nullptr,
       {{"removed", nullptr}, {"reconciled_missing", nullptr}}},
      {"SetupRetiredStopResult", "vorn._native.SetupRetiredStopResult", nullptr,
       {{"stopped", nullptr}, {"already_stopped", nullptr}}},
      {"SetupDoneResult", "vorn._native.SetupDoneResult", nullptr,
       {{"uses_completed", nullptr}, {"resources_completed", nullptr}}},
      {"SetupEnsureEvent", "vorn._native.SetupEnsureEvent", nullptr,
       {{"cursor", nullptr}, {"at", nullptr}, {"kind", nullptr}, {"detail", nullptr}}},
      {"SetupEnsureEventPage", "vorn._native.SetupEnsureEventPage", nullptr, {{"next", nullptr}, {"records", nullptr}}},
      {"SetupPlan", "vorn._native.SetupPlan",
       "Immutable receipt returned by [`Client::plan_setup`].\n\nThe receipt deliberately contains no setup-document "
       "source bytes.  Its\nfields describe a fully validated, but unapplied, plan; application and\nDocker "
       "execution stay behind a later explicit API.",
       {{"source_kind", nullptr},
        {"content_sha256", nullptr},
        {"schema_version", nullptr},
        {"workspace", nullptr},
        {"asset_root", nullptr},
        {"app_source_kind", nullptr},
        {"image", nullptr},
        {"dockerfile_path", nullptr},
        {"applied", nullptr},
        {"task_names", "Task names as an immutable tuple in validated lexical order."}}},
      {"ComposePlan", "vorn._native.ComposePlan",
       "Immutable, read-only result of [`plan_compose_yaml`].\n\n`document_json` and `normalized_json` contain only "
       "caller-supplied Compose\nsemantics.  They do not identify an engine, workspace, build context, or\na resource "
       "that Vorn may execute.",
       {{"version", nullptr},
        {"digest", nullptr},
        {"normalized_json", nullptr},
        {"document_json", nullptr},
        {"applied", nullptr}}},
  }};
  return all;
}

// A record holds its row.
using RecordObject = Holder<RowPtr>;

PyObject* to_python(const Value& v);

// Wraps the rows one level deep: the children's own fields stay native until they are read in
// turn. Each child shares ownership of its row, so it stays valid after the page object is gone.
// An empty list gives an empty tuple.
PyObject* row_tuple(const RowList& list) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(list.rows.size()));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    PyObject* item = make_record(list.rows[i]);
    if (!item) {
      // Dropping the tuple also releases the items already stored; the slots not yet filled are
      // null, which tuple deallocation accepts.
      Py_DECREF(tuple);
      return nullptr;
    }
    // PyTuple_SetItem takes over the reference to item, so there is no release here.
    PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

PyObject* text_tuple(const std::vector<std::string>& texts) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(texts.size()));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Decoding is strict here, unlike the single-text case in to_python: a malformed UTF-8 byte
    // raises UnicodeDecodeError, and the whole tuple is given up.
    PyObject* item = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
    if (!item) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

// Gives a new reference, or nullptr with the Python error set. The case numbers are the positions
// of the alternatives in Value, so reordering or inserting an alternative there means renumbering
// here.
PyObject* to_python(const Value& v) {
  switch (v.index()) {
    case 0:
      Py_RETURN_NONE;
    case 1:
      return PyBool_FromLong(std::get<bool>(v) ? 1 : 0);
    case 2:
      return PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(v));
    case 3:
      return PyFloat_FromDouble(std::get<double>(v));
    case 4: {
      const auto& s = std::get<std::string>(v);
      // With "replace", a malformed byte becomes U+FFFD and does not raise, so the attribute stays
      // readable. The explicit length keeps an embedded NUL.
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    case 5:
      return text_tuple(std::get<std::vector<std::string>>(v));
    case 6:
      return row_tuple(std::get<RowList>(v));
    // Index 7, a single nested record such as the counts of a preview page.
    default:
      return make_record(std::get<RowPtr>(v));
  }
}

// The one getter behind the properties of all the result classes; closure is not a pointer to
// anything but the field index that create stored in it. Nothing is cached: reading records twice
// converts the list twice, and since the classes have no comparison of their own, the records from
// the two reads are not equal to each other.
PyObject* get_field(PyObject* self, void* closure) {
  const auto index = static_cast<std::size_t>(reinterpret_cast<std::intptr_t>(closure));
  const Row& row = *held<RowPtr>(self);
  // An index past the row's end makes at() throw, and guarded turns that into a RuntimeError
  // instead of letting it cross into the interpreter.
  return guarded([&] { return to_python(row.fields.at(index)); });
}

// Null marks a class not created yet. A filled slot keeps the reference from PyType_FromSpec for
// the life of the process, which is why result_type can hand out borrowed pointers.
std::array<PyTypeObject*, kClassCount>& types() {
  static std::array<PyTypeObject*, kClassCount> all{};
  return all;
}

PyTypeObject* create(const ClassSpec& spec) {
  // The property tables live as long as the process, as the type does.
  auto* getset = new std::vector<PyGetSetDef>();
  // Field i gets closure i, so for JobStatus id carries 0, state 1 and error 2. The null setter
  // makes the property read-only: assigning to it raises AttributeError.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    getset->push_back(PyGetSetDef{spec.fields[i].first, get_field, nullptr, spec.fields[i].second,
                                  reinterpret_cast<void*>(static_cast<std::intptr_t>(i))});
  }
  // The all-null entry ends the table for the interpreter. It has to be added before data() is
  // taken below, since a later push_back could move the entries.
  getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  std::vector<PyType_Slot> slots = {{Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc<RowPtr>)},
                                    {Py_tp_getset, getset->data()}};
  // A class without documentation gets no doc slot at all, rather than a slot holding null.
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({0, nullptr});
  // An instance is the object header plus one pointer to its RowPtr. Leaving out
  // Py_TPFLAGS_BASETYPE is what forbids subclassing, and DISALLOW_INSTANTIATION makes calling the
  // class raise TypeError, so instances come from new_holder, which allocates through the type's
  // slot directly. That matters because held dereferences the value pointer without a test. The
  // spec and the slots vector may be local, as they are read during PyType_FromSpec; the getset
  // table may not.
  PyType_Spec type_spec{spec.qualified, static_cast<int>(sizeof(RecordObject)), 0,
                        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE),
                        slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace

const char* result_name(Cls cls) { return specs()[static_cast<std::size_t>(cls)].name; }

// Call with the interpreter lock held: it creates Python objects, and the lock also guards the
// check and the fill of the slot. If creation fails, the slot stays null with the error set, and
// the next call tries again.
PyTypeObject* result_type(Cls cls) {
  PyTypeObject*& slot = types()[static_cast<std::size_t>(cls)];
  if (!slot) slot = create(specs()[static_cast<std::size_t>(cls)]);
  return slot;
}

// The row must not be null, since its class is read at once. The new object holds a copy of the
// shared pointer, not of the fields, so wrapping a large page costs no more than wrapping a small
// one.
PyObject* make_record(const RowPtr& row) {
  PyTypeObject* type = result_type(row->cls);
  if (!type) return nullptr;
  return new_holder<RowPtr>(type, row);
}

}  // namespace vorn_native::module
