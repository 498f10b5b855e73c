# CI pins as compiled-in constants.
#
# vorn_ci_pins_library(NAME <target>
#   [MANIFEST <file> CONFIG <file> MANIFEST_DIGEST <sha256:...> CONFIG_DIGEST <sha256:...> REGISTRY <host>]
#   [RUNNER_REFERENCE <host/ns/name@sha256:...> RUNNER_MANIFEST <file> RUNNER_CONFIG <file>]
#   [ACT_DOWNLOAD_HOST <https://host> ACT_ARCHIVE_SHA256 <hex> ACT_PROGRAM_SHA256 <hex>]
#   [TOOLS_DOWNLOAD_HOST <https://host> PWSH_SHA256 <hex> GH_SHA256 <hex>])
# makes an object library that defines the functions of
# vorn_service/ci/pins.hpp: engine_image() from the exact bytes of the engine
# image's two documents, runner_image() from the runner image's reference and
# documents, act_release() and runner_tools() from their download hosts and
# SHA-256 digests. The digests of documents are checked against the bytes
# here, at configure time, so a build never carries a pin that does not
# describe its document; every digest is checked for its form and refused as
# a placeholder. Each group is all or nothing; a group left out defines "no
# pins" for its function.

set(VORN_CI_PINS_FILE "" CACHE FILEPATH
  "pins file of the CI engine image (see vorn-service/ci/pins.example); empty: a build without CI engine pins")
if(DEFINED ENV{VORN_TEST_REGISTRY_PORT})
  set(standin_port "$ENV{VORN_TEST_REGISTRY_PORT}")
else()
  set(standin_port 5055)
endif()
# The registry host of the test-only stand-in engine image: the loopback
# test registry of scripts/test-docker.sh, on the port the tests use (the
# dashboard's browser tests put the image there too).
set(VORN_CI_STANDIN_REGISTRY "127.0.0.1:${standin_port}" CACHE INTERNAL "the registry of the stand-in engine image")

function(vorn_ci_hex_array file out_var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

function(vorn_ci_check_digest what digest)
  if(NOT digest MATCHES "^sha256:[0-9a-f]+$")
    message(FATAL_ERROR "CI pins: ${what} digest is not sha256: and hexadecimal digits: ${digest}")
  endif()
  string(LENGTH "${digest}" n)
  if(NOT n EQUAL 71)
    message(FATAL_ERROR "CI pins: ${what} digest is not 64 hexadecimal digits: ${digest}")
  endif()
  if(digest MATCHES "^sha256:(0+|f+)$")
    message(FATAL_ERROR "CI pins: ${what} digest is a placeholder: ${digest}")
  endif()
endfunction()

function(vorn_ci_check_sha256 what hex)
  vorn_ci_check_digest("${what}" "sha256:${hex}")
endfunction()

function(vorn_ci_check_download_host what host)
  if(NOT host MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "CI pins: ${what} is not a scheme and host without a path: ${host}")
  endif()
endfunction()

# Fails unless every argument named in the list `names` of group `group`
# is set, or none is; sets <out_var> to whether the group is present.
function(vorn_ci_pins_group out_var group)
  set(given "")
  set(missing "")
  foreach(name ${ARGN})
    if(P_${name})
      list(APPEND given ${name})
    else()
      list(APPEND missing ${name})
    endif()
  endforeach()
  if(given AND missing)
    message(FATAL_ERROR "CI pins: the ${group} pins lack ${missing}")
  endif()
  if(given)
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Checks a document against its digest (computed when not given) and sets
# <prefix>_DIGEST, <prefix>_BYTES and <prefix>_SIZE in the caller.
function(vorn_ci_pin_document what file digest prefix)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "CI pins: ${what} document not found: ${file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(SHA256 "${file}" sum)
  if(NOT digest)
    set(digest "sha256:${sum}")
  endif()
  vorn_ci_check_digest("${what}" "${digest}")
  if(NOT digest STREQUAL "sha256:${sum}")
    message(FATAL_ERROR "CI pins: ${what} digest ${digest} is not that of ${file} (sha256:${sum})")
  endif()
  file(SIZE "${file}" size)
  if(size GREATER 1048576)
    message(FATAL_ERROR "CI pins: ${what} document is larger than 1 MiB: ${file}")
  endif()
  vorn_ci_hex_array("${file}" bytes)
  set(${prefix}_DIGEST "${digest}" PARENT_SCOPE)
  set(${prefix}_BYTES "${bytes}" PARENT_SCOPE)
  set(${prefix}_SIZE "${size}" PARENT_SCOPE)
endfunction()

# Appends to <body_var> the function <fn>() of a download pin group (a host
# and two SHA-256 digests, named by the keys <host>, <a> and <b> of the
# caller's P_ arguments) giving <type>{host, a, b}, or no pins when the group
# is left out.
function(vorn_ci_download_pins body_var type fn group host_what host a_what a b_what b)
  vorn_ci_pins_group(present "${group}" ${host} ${a} ${b})
  if(present)
    vorn_ci_check_download_host("${host_what}" "${P_${host}}")
    vorn_ci_check_sha256("${a_what}" "${P_${a}}")
    vorn_ci_check_sha256("${b_what}" "${P_${b}}")
    string(APPEND ${body_var} "std::optional<${type}> ${fn}() {
  return ${type}{\"${P_${host}}\", \"${P_${a}}\", \"${P_${b}}\"};
}
")
  else()
    string(APPEND ${body_var} "std::optional<${type}> ${fn}() { return std::nullopt; }\n")
  endif()
  set(${body_var} "${${body_var}}" PARENT_SCOPE)
endfunction()

function(vorn_ci_pins_library)
  cmake_parse_arguments(P "" "NAME;MANIFEST;CONFIG;MANIFEST_DIGEST;CONFIG_DIGEST;REGISTRY;RUNNER_REFERENCE;RUNNER_MANIFEST;RUNNER_CONFIG;ACT_DOWNLOAD_HOST;ACT_ARCHIVE_SHA256;ACT_PROGRAM_SHA256;TOOLS_DOWNLOAD_HOST;PWSH_SHA256;GH_SHA256" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}.cpp")
  set(body "")
  if(P_MANIFEST)
    vorn_ci_pin_document(MANIFEST "${P_MANIFEST}" "${P_MANIFEST_DIGEST}" M)
    vorn_ci_pin_document(CONFIG "${P_CONFIG}" "${P_CONFIG_DIGEST}" C)
    if(NOT P_REGISTRY MATCHES "^[a-z0-9.-]+(:[0-9]+)?$")
      message(FATAL_ERROR "CI pins: registry host is not a host name with an optional port: ${P_REGISTRY}")
    endif()
    string(APPEND body "namespace {
constexpr char kManifest[] = {${M_BYTES}};
constexpr char kConfig[] = {${C_BYTES}};
}  // namespace

std::optional<EngineImagePins> engine_image() {
  return EngineImagePins{\"${P_REGISTRY}\", std::string_view(kManifest, ${M_SIZE}), \"${M_DIGEST}\",
                         std::string_view(kConfig, ${C_SIZE}), \"${C_DIGEST}\"};
}
")
  else()
    string(APPEND body "std::optional<EngineImagePins> engine_image() { return std::nullopt; }\n")
  endif()

  vorn_ci_pins_group(runner "runner image" RUNNER_REFERENCE RUNNER_MANIFEST RUNNER_CONFIG)
  if(runner)
    if(NOT P_RUNNER_REFERENCE MATCHES "^[a-z0-9.-]+(:[0-9]+)?/[a-z0-9._/-]+@(sha256:[0-9a-f]+)$")
      message(FATAL_ERROR "CI pins: runner image reference is not host/name@sha256:<digest>: ${P_RUNNER_REFERENCE}")
    endif()
    vorn_ci_pin_document("runner image manifest" "${P_RUNNER_MANIFEST}" "${CMAKE_MATCH_2}" RM)
    vorn_ci_pin_document("runner image config" "${P_RUNNER_CONFIG}" "" RC)
    string(APPEND body "namespace {
constexpr char kRunnerManifest[] = {${RM_BYTES}};
constexpr char kRunnerConfig[] = {${RC_BYTES}};
}  // namespace

std::optional<RunnerImagePins> runner_image() {
  return RunnerImagePins{\"${P_RUNNER_REFERENCE}\", \"${RC_DIGEST}\", std::string_view(kRunnerManifest, ${RM_SIZE}),
                         std::string_view(kRunnerConfig, ${RC_SIZE})};
}
")
  else()
    string(APPEND body "std::optional<RunnerImagePins> runner_image() { return std::nullopt; }\n")
  endif()

  vorn_ci_download_pins(body ActReleasePins act_release "act release" "act download host" ACT_DOWNLOAD_HOST
    "act archive" ACT_ARCHIVE_SHA256 "act program" ACT_PROGRAM_SHA256)
  vorn_ci_download_pins(body RunnerToolsPins runner_tools "runner tools" "tools download host" TOOLS_DOWNLOAD_HOST
    "PowerShell archive" PWSH_SHA256 "GitHub CLI archive" GH_SHA256)

  file(CONFIGURE OUTPUT "${out}" CONTENT "// Generated by pins.cmake: do not edit.
#include \"vorn_service/ci/pins.hpp\"

namespace vorn_service::ci::pins {
${body}}  // namespace vorn_service::ci::pins
")
  # Its objects go straight into each executable, whatever the link order.
  add_library(${P_NAME} OBJECT "${out}")
  target_include_directories(${P_NAME} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/records/include")
  target_link_libraries(${P_NAME} PRIVATE vorn_options)
endfunction()

# The release pins: from the pins file, or none.
if(VORN_CI_PINS_FILE)
  if(NOT EXISTS "${VORN_CI_PINS_FILE}")
    message(FATAL_ERROR "CI pins file not found: ${VORN_CI_PINS_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VORN_CI_PINS_FILE}")
  file(STRINGS "${VORN_CI_PINS_FILE}" pin_lines REGEX "^[a-z0-9_]+ *= *")
  get_filename_component(pins_dir "${VORN_CI_PINS_FILE}" DIRECTORY)
  foreach(line ${pin_lines})
    string(REGEX MATCH "^([a-z0-9_]+) *= *(.*)$" _ "${line}")
    set(pin_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  # A CI build needs every pin: an engine without its runner image, act
  # release or runner tools could not run a workflow.
  foreach(key engine_registry engine_manifest engine_manifest_digest engine_config engine_config_digest
          runner_reference runner_manifest runner_config
          act_download_host act_archive_sha256 act_program_sha256
          tools_download_host pwsh_sha256 gh_sha256)
    if(NOT pin_${key})
      message(FATAL_ERROR "CI pins file ${VORN_CI_PINS_FILE} lacks ${key}")
    endif()
  endforeach()
  foreach(key engine_manifest engine_config runner_manifest runner_config)
    if(NOT IS_ABSOLUTE "${pin_${key}}")
      set(pin_${key} "${pins_dir}/${pin_${key}}")
    endif()
  endforeach()
  set(VORN_CI_RELEASE_MANIFEST_DIGEST "${pin_engine_manifest_digest}")
  vorn_ci_pins_library(NAME vorn_service_ci_pins REGISTRY "${pin_engine_registry}"
    MANIFEST "${pin_engine_manifest}" MANIFEST_DIGEST "${pin_engine_manifest_digest}"
    CONFIG "${pin_engine_config}" CONFIG_DIGEST "${pin_engine_config_digest}"
    RUNNER_REFERENCE "${pin_runner_reference}" RUNNER_MANIFEST "${pin_runner_manifest}"
    RUNNER_CONFIG "${pin_runner_config}"
    ACT_DOWNLOAD_HOST "${pin_act_download_host}" ACT_ARCHIVE_SHA256 "${pin_act_archive_sha256}"
    ACT_PROGRAM_SHA256 "${pin_act_program_sha256}"
    TOOLS_DOWNLOAD_HOST "${pin_tools_download_host}" PWSH_SHA256 "${pin_pwsh_sha256}" GH_SHA256 "${pin_gh_sha256}")
else()
  vorn_ci_pins_library(NAME vorn_service_ci_pins)
endif()

# Test-only: the stand-in engine image, built here byte for byte from the
# host's busybox, tini and static bash, and the pins of its documents. The
# tests put its exact blobs into the loopback registry and pull it by digest.
if(VORN_TESTS)
  set(VORN_CI_STANDIN_DIR "${CMAKE_CURRENT_BINARY_DIR}/standin-image" CACHE INTERNAL "the stand-in engine image of the tests")
  set(standin_tools "${CMAKE_CURRENT_SOURCE_DIR}/tests/standin")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${standin_tools}/make-image.sh" "${standin_tools}/dockerd")
  execute_process(COMMAND bash "${standin_tools}/make-image.sh" "${VORN_CI_STANDIN_DIR}"
    RESULT_VARIABLE standin_made ERROR_VARIABLE standin_error)
  if(NOT standin_made EQUAL 0)
    message(FATAL_ERROR "CI stand-in engine image: ${standin_error}")
  endif()
  # The stand-ins of what runs inside an engine (runner image, act release,
  # runner tools) hand their pins over as arguments of
  # vorn_ci_pins_library in the list VORN_CI_STANDIN_INSIDE_PINS, which
  # tests/standin/inside-pins.cmake sets once those stand-ins are built.
  set(VORN_CI_STANDIN_INSIDE_PINS "")
  include("${standin_tools}/inside-pins.cmake" OPTIONAL)
  vorn_ci_pins_library(NAME vorn_service_ci_standin_pins REGISTRY "${VORN_CI_STANDIN_REGISTRY}"
    MANIFEST "${VORN_CI_STANDIN_DIR}/manifest.json" CONFIG "${VORN_CI_STANDIN_DIR}/config.json"
    ${VORN_CI_STANDIN_INSIDE_PINS})
endif()
