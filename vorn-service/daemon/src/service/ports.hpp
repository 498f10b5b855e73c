#pragma once
// The connection handler's ports as the running daemon fills them: the
// registry and job ports over the actors' handles and the engine probe over
// the docker command-line tool.

#include <memory>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/job_api.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::service_ports {

// Every call sends one command to the registry actor and awaits its answer.
std::shared_ptr<dispatch::RegistryPort> registry_port(registry_api::RegistryActor actor);

// Every call sends one command to the job actor and awaits its answer.
std::shared_ptr<dispatch::JobPort> job_port(job_api::JobActor actor);

// `docker version` under the probe's own bounds, on the blocking pool.
std::shared_ptr<dispatch::DoctorPort> docker_doctor(vorn_engine::DockerEngine engine);

}  // namespace vorn_service::service_ports
