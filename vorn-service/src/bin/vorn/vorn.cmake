# The `vorn` program: its verbs live in the library vorn_cli (so that tests can
# call them), and main.cpp is the only file of the executable.
file(GLOB_RECURSE vorn_cli_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
list(REMOVE_ITEM vorn_cli_srcs "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
list(FILTER vorn_cli_srcs EXCLUDE REGEX "/tests/")
add_library(vorn_cli STATIC ${vorn_cli_srcs})
target_include_directories(vorn_cli PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(vorn_cli PUBLIC vorn_service)

add_executable(vorn "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
target_link_libraries(vorn PRIVATE vorn_cli)
set_target_properties(vorn PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

if(VORN_TESTS)
  file(GLOB vorn_cli_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/tests/*_test.cpp")
  if(vorn_cli_tests)
    add_executable(vorn_cli_tests ${vorn_cli_tests})
    target_link_libraries(vorn_cli_tests PRIVATE vorn_cli vorn_test_support
      GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(vorn_cli_tests vorn)
    target_compile_definitions(vorn_cli_tests PRIVATE
      VORN_BIN="$<TARGET_FILE:vorn>" VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(vorn_cli_tests DISCOVERY_MODE PRE_TEST)
  endif()
endif()
