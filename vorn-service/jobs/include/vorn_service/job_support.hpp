#pragma once
// Request digests of the job system: a BLAKE3 hash of everything in a job
// request that determines what the job does, so that the job table can answer
// an equal submission with the job it already holds. Every field, the tag as
// well, is written as its byte length (unsigned 64-bit little-endian) followed
// by its bytes, so no choice of texts makes two requests encode alike.

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn_base/utf8.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/job_log.hpp"

namespace vorn_service::job_support {

// The text of bytes that should be UTF-8: every invalid sequence becomes
// U+FFFD.
using vorn_base::lossy_utf8;
// A workspace path as the job system names it: its bytes as lossy UTF-8.
std::string workspace_text(const std::filesystem::path& workspace);

// "setup:" followed by 64 lowercase hexadecimal digits. Each kind of job has
// its own tag, so a prepare and an ensure of one request differ.
std::string setup_prepare_digest(const executors::SetupPrepareRequest& request);
// The ensure's "setup:" digest of a prepare request.
std::string setup_ensure_digest(const executors::SetupPrepareRequest& request);
// The declared task's "setup:" digest.
std::string setup_task_digest(const executors::SetupTaskJobRequest& request);
// The app task's "setup:" digest.
std::string setup_app_task_digest(const executors::SetupAppTaskJobRequest& request);
// "manifest:" followed by 64 lowercase hexadecimal digits, tagged by kind
// as the setup digests are.
std::string manifest_ensure_digest(const executors::ManifestEnsureJobRequest& request);
// The manifest app task's "manifest:" digest.
std::string manifest_app_task_digest(const executors::ManifestAppTaskJobRequest& request);
// "manifest-converge:" followed by 64 lowercase hexadecimal digits.
std::string manifest_converge_digest(const executors::ManifestConvergeJobRequest& request);

}  // namespace vorn_service::job_support
