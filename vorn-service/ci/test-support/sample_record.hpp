#pragma once
// Run records for tests: one with every required field filled, for the tests
// whose values do not matter, and one with every optional field present too,
// for the tests that pin the bytes each written form carries; and a job of a
// run tree and its sections for the tests that build trees by hand.

#include <optional>
#include <string>
#include <vector>

#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::test_records {

inline wire::RunRecord sample_record() {
  wire::RunRecord r;
  r.id = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
  r.engine = "act";
  r.workspace = "/home/dev/project";
  r.repository = "brannoc/vorn";
  r.sha = std::string(40, 'a');
  r.tree_digest = std::string(64, 'b');
  r.workflow = ".github/workflows/ci.yml";
  r.actor = "dev";
  r.event = "push";
  r.payload_sha256 = std::string(64, 'c');
  r.created_at = 1700000000.25;
  r.act_version = "1.2.3";
  r.runner_image = "registry.example/runner@sha256:" + std::string(64, 'd');
  r.timeout_secs = 7200;
  return r;
}

// A section of a job, without its log range, timing or exit code.
inline model::Section section(std::string id, std::string name, std::string stage, model::ItemStatus status,
                              std::optional<model::ItemConclusion> conclusion) {
  model::Section s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.stage = std::move(stage);
  s.status = status;
  s.conclusion = conclusion;
  return s;
}

// Every optional field present, a text with an escape and one with a byte that
// is not UTF-8, a tree with a matrix leg and a section, and run parameters.
inline wire::RunRecord full_record() {
  wire::RunRecord r = sample_record();
  r.provider = provider::Provider::GitLab;
  r.branch = "main";
  r.dirty = std::string(64, 'e');
  r.commit = std::string(40, 'f');
  r.job = "build";
  r.trigger = provider::Trigger::Pr;
  r.mode = provider::Mode::Full;
  r.state = wire::RunState::Done;
  r.conclusion = wire::Conclusion::Failure;
  r.reason = "step \"test\" failed\n\xFF";
  r.started_at = 1700000001.5;
  r.finished_at = 1700000063.125;
  r.act_exit_code = -2;
  r.cleanup = "removed";
  r.engine_id = "engine-7";
  r.submitters = 3;
  r.retry_of = "11111111-2222-4333-8444-555555555555";
  r.secrets = {"github_token"};
  r.log_records = 42;
  model::Section step = section("1", "Run tests", "main", model::ItemStatus::Completed, model::ItemConclusion::Failure);
  step.first_seq = 3;
  step.last_seq = 40;
  step.duration_ms = 2500;
  step.exit_code = 1;
  model::Job job;
  job.key = "build (linux)";
  job.job_id = "build";
  job.name = "Build";
  job.matrix = nlohmann::json{{"os", "linux"}, {"n", 2}};
  job.status = model::ItemStatus::Completed;
  job.conclusion = model::ItemConclusion::Failure;
  job.reason = "exit 1";
  job.sections = {step};
  r.tree.groups = {model::Group{"0", {job}}};
  r.tree.malformed_lines = 1;
  r.params.inputs["level"] = "2";
  r.params.env["B"] = "x";
  r.params.env["A"] = "y";
  return r;
}

// A job whose key is also its id, named "Job <key>".
inline model::Job job(std::string key, model::ItemStatus status, std::optional<model::ItemConclusion> conclusion,
                      std::vector<model::Section> sections = {}) {
  model::Job j;
  j.key = key;
  j.job_id = key;
  j.name = "Job " + key;
  j.status = status;
  j.conclusion = conclusion;
  j.sections = std::move(sections);
  return j;
}

}  // namespace vorn_service::ci::test_records
