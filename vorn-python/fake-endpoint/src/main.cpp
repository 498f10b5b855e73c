// vorn-native-fake-endpoint STATE_DIR MODE: binds STATE_DIR's daemon
// endpoint and serves every connection by MODE: "silent" (read the request,
// answer nothing), "count" (accept and close), or a reply code in decimal
// (answer a reply carrying only that code; 3 is a refusal), or "job" (a job
// status whose error, and a log page whose two lines, carry credentials, as
// a job's own output may). Prints "ready"
// once bound; when its standard input ends it prints the number of
// connections it accepted and exits. Test-only.

#include <cstdio>
#include <iostream>
#include <string>

#include "hosket_api/daemon_frame_v1.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_service_test/scripted_daemon.hpp"

namespace {

constexpr const char* kCredentialLine = "fetch https://bob:hunter2@git.example/r.git?token=abc&x=1 failed";

// Answers a job status request with an error and a job logs request with a
// page of two lines, both carrying credentials.
void job_replies(int fd) {
  namespace wire = vorn_service::wire;
  const std::string bytes = vorn_service_test::read_request(fd);
  auto decoded = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.decode(bytes);
  if (!decoded || !*decoded) return;
  auto request = wire::decode_request((*decoded)->frame.payload);
  if (!request) return;
  wire::ReplyWire reply;
  if (request->operation() == wire::op::kJobStatus) {
    reply = wire::reply_with_code(wire::code::kJobStatus);
    reply.set_job_id(request->job_id());
    reply.set_job_state("Failed");
    reply.set_job_error(kCredentialLine);
  } else if (request->operation() == wire::op::kJobLogs) {
    reply = wire::reply_with_code(wire::code::kJobLogPage);
    auto* first = reply.add_logs();
    first->set_cursor(1);
    first->set_line(kCredentialLine);
    auto* second = reply.add_logs();
    second->set_cursor(2);
    second->set_line("Authorization: Bearer sk-live-1");
    reply.set_next_log_cursor(3);
  } else {
    reply = wire::reply_with_code(wire::code::kFailed);
  }
  vorn_service_test::send_all(fd, vorn_service_test::reply_bytes(reply));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorn-native-fake-endpoint STATE_DIR silent|count|CODE\n");
    return 2;
  }
  const std::string mode = argv[2];
  std::function<void(int)> serve;
  if (mode == "silent") serve = vorn_service_test::silence();
  else if (mode == "count") serve = [](int) {};
  else if (mode == "job") serve = job_replies;
  else serve = vorn_service_test::answer_code(static_cast<std::uint32_t>(std::stoul(mode)));
  vorn_service_test::ScriptedDaemon endpoint(argv[1], serve,
                                             vorn_service_test::ScriptedDaemon::Connections::Concurrent);
  std::cout << "ready " << endpoint.path() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  std::cout << endpoint.connections() << std::endl;
  return 0;
}
