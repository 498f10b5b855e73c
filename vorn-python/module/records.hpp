#pragma once
// The native form of the module's result objects: a record is a class and
// its field values in declaration order, built from the bridge's typed
// values without the interpreter lock and turned into a Python object only
// once the lock is held again. Sequence fields stay native lists until a
// Python reader asks for them.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vorn_native/calls.hpp"
#include "vorn_setup/plan.hpp"
#include "vorn_core/compose.hpp"

namespace vorn_native::module {

// The 24 result classes in registration order (Client comes before them).
enum class Cls : int {
  Status,
  DoctorReport,
  JobStatus,
  JobLogRecord,
  JobLogPage,
  RegistryResource,
  RegistryResourcePage,
  SetupGcCandidate,
  SetupGcPreviewCounts,
  SetupGcPreviewPage,
  ManifestVolumeGcCandidate,
  ManifestVolumeGcPreviewCounts,
  ManifestVolumeGcPreviewPage,
  ManifestVolumeGcApplyResult,
  SetupReconcileRecord,
  SetupReconcilePreviewPage,
  SetupReconcileMissingRepairResult,
  SetupGcApplyResult,
  SetupRetiredStopResult,
  SetupDoneResult,
  SetupEnsureEvent,
  SetupEnsureEventPage,
  SetupPlan,
  ComposePlan,
};
inline constexpr int kClassCount = 24;

struct Row;
using RowPtr = std::shared_ptr<const Row>;
struct RowList {
  Cls cls;
  std::vector<RowPtr> rows;
};
// None, bool, int, float, str, a tuple of str, a tuple of records, a record.
using Value = std::variant<std::monostate, bool, std::uint64_t, double, std::string, std::vector<std::string>, RowList,
                           RowPtr>;
struct Row {
  Cls cls;
  std::vector<Value> fields;
};

namespace client = vorn_service::client;
namespace wire = vorn_service::wire;

RowPtr status_row(const client::Status& s);
RowPtr doctor_row(const client::DoctorReport& d);
// Error text redacted.
RowPtr job_status_row(std::uint64_t id, const client::JobStatus& s);
// Lines redacted.
RowPtr job_log_page_row(const client::JobLogPage& p);
RowPtr registry_page_row(const client::RegistryResourcePage& p);
// Details redacted.
RowPtr setup_event_page_row(const wire::SetupEnsureEventPageReply& p);
RowPtr setup_gc_preview_row(const wire::SetupGcPreviewReply& p);
RowPtr manifest_volume_preview_row(const wire::ManifestVolumePreviewReply& p);
RowPtr setup_reconcile_preview_row(const wire::SetupReconcilePreviewReply& p);
RowPtr two_flags_row(Cls cls, bool first, bool second);
RowPtr setup_done_row(const wire::SetupDoneReply& r);
// Consumes the plan; nothing of the document itself is kept.
RowPtr setup_plan_row(vorn_setup::SetupPlan plan);
RowPtr compose_plan_row(const vorn_core::compose::ComposePlan& plan, std::string document_json);

// A path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vorn_native::module
