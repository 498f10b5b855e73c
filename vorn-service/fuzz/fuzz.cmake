# libFuzzer targets of the daemon protocol: frames and requests as the daemon
# receives them, and replies as the client receives them.
vorn_fuzz_target(NAME fuzz_request SOURCES "${CMAKE_CURRENT_LIST_DIR}/fuzz_request.cpp" DEPS vorn_service_domain vorn_service_protocol)
vorn_fuzz_target(NAME fuzz_reply SOURCES "${CMAKE_CURRENT_LIST_DIR}/fuzz_reply.cpp" DEPS vorn_service_protocol)
