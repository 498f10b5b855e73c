# Test-only: the pins of the stand-ins that run inside an engine (the runner
# image, the fake act's release archive and program, the runner tools'
# archives), read from standin-pins.txt, which make-image.sh wrote beside the
# stand-in engine image it just built. Included by pins.cmake, which hands
# VORN_CI_STANDIN_INSIDE_PINS to the stand-in pins library.
file(STRINGS "${VORN_CI_STANDIN_DIR}/standin-pins.txt" standin_pin_lines REGEX "^[a-z0-9_]+=")
foreach(line ${standin_pin_lines})
  string(REGEX MATCH "^([a-z0-9_]+)=(.*)$" _ "${line}")
  set(standin_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(key runner_manifest runner_config runner_manifest_digest act_download_host act_archive_sha256
        act_program_sha256 tools_download_host pwsh_sha256 gh_sha256)
  if(NOT standin_${key})
    message(FATAL_ERROR "CI stand-in pins: ${VORN_CI_STANDIN_DIR}/standin-pins.txt lacks ${key}")
  endif()
endforeach()
set(VORN_CI_STANDIN_INSIDE_PINS
  RUNNER_REFERENCE "${VORN_CI_STANDIN_REGISTRY}/vorn-standin/act-runner@${standin_runner_manifest_digest}"
  RUNNER_MANIFEST "${standin_runner_manifest}" RUNNER_CONFIG "${standin_runner_config}"
  ACT_DOWNLOAD_HOST "${standin_act_download_host}" ACT_ARCHIVE_SHA256 "${standin_act_archive_sha256}"
  ACT_PROGRAM_SHA256 "${standin_act_program_sha256}"
  TOOLS_DOWNLOAD_HOST "${standin_tools_download_host}" PWSH_SHA256 "${standin_pwsh_sha256}" GH_SHA256 "${standin_gh_sha256}")
