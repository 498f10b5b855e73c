# Shared compile options and the one way a library of this project is declared.

# Every function in a section of its own, for all code built here (the
# vendored libraries too), so that the vorn program's link can lay out the
# functions its short verbs run side by side (see StaticProgram.cmake).
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-ffunction-sections>)
# Everything is linked by lld: the vorn program needs it for that layout, and
# it links a test executable in a sixth of the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VORN_HAVE_LLD)
if(NOT VORN_HAVE_LLD)
  message(FATAL_ERROR "ld.lld not found: vorn is linked with it (scripts/setup.sh installs lld)")
endif()
add_link_options(-fuse-ld=lld)

add_library(vorn_options INTERFACE)
target_compile_options(vorn_options INTERFACE
  -Wall -Wextra
  $<$<BOOL:${VORN_WERROR}>:-Werror>)
target_compile_definitions(vorn_options INTERFACE
  VORN_RELEASE="${VORN_RELEASE}")
# Line tables and function names are what stack traces, profiles and
# sanitizer reports read; full debug info cost a quarter of the compile time
# and most of the link time. A later -g level overrides CMake's -g.
target_compile_options(vorn_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports the coroutine frames of Asio's awaitables, allocated and
  # freed by Asio's own matching operator new/delete pair, as a mismatched
  # pair once enough of them are inlined. The pair is correct; the warning is
  # a false positive, so it is off for the whole tree rather than per file.
  target_compile_options(vorn_options INTERFACE -Wno-mismatched-new-delete)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12's std::stable_sort calls its own std::get_temporary_buffer,
  # deprecated since C++17; g++ silences that inside the header, clang
  # reports it at every stable_sort in our code. Deprecated calls of our own
  # still fail the g++ build, which is the one that checks them.
  target_compile_options(vorn_options INTERFACE -Wno-deprecated-declarations)
endif()
if(VORN_FUZZ)
  # Every library of a fuzz build is instrumented; only the fuzz mains link libFuzzer.
  # -O1 is the usual level for coverage-guided fuzzing, and compiles a third
  # faster than -O2.
  target_compile_options(vorn_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -O1)
  target_link_options(vorn_options INTERFACE -fsanitize=address,undefined)
endif()
if(VORN_SANITIZE)
  target_compile_options(vorn_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vorn_options INTERFACE -fsanitize=address,undefined)
endif()

# Files are compiled eight to a unit, the libraries' as the tests': most of a
# unit's time goes to the same Asio, Beast, JSON, coroutine and gtest headers
# and their instantiations, not to its own code, and a unit of eight parses
# and instantiates them once. SEPARATE names the files (relative to the
# calling folder) whose own helpers clash with another file's in the same
# unit (a second kLimits, a namespace alias of another meaning); they are
# compiled alone until their names are made distinct.
# The units are written here rather than by CMake's UNITY_BUILD, whose units
# include each file by its absolute path: a unit then differs in every clone
# and ccache could reuse none of them. These include each file by its path
# relative to the unit, the same in every clone whose build folder sits at
# the same place in it. Sources a target gains after this call compile alone.
function(vorn_unity target)
  cmake_parse_arguments(ARG "" "" "SEPARATE" ${ARGN})
  set(separate "")
  foreach(file IN LISTS ARG_SEPARATE)
    list(APPEND separate "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-unity")
  set(kept "")
  set(batch "")
  set(index 0)
  list(LENGTH sources count)
  set(position 0)
  foreach(src IN LISTS sources)
    math(EXPR position "${position} + 1")
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(abs MATCHES "\\.cpp$" AND NOT abs IN_LIST separate)
      list(APPEND batch "${abs}")
    else()
      list(APPEND kept "${src}")
    endif()
    list(LENGTH batch size)
    if(size EQUAL 8 OR (position EQUAL count AND size GREATER 0))
      set(content "/* ${target}: compiled as one unit */\n")
      foreach(file IN LISTS batch)
        file(RELATIVE_PATH rel "${dir}" "${file}")
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      set(unit "${dir}/unity_${index}.cpp")
      # Rewritten only when it changes, so a new configure rebuilds nothing.
      set(old "")
      if(EXISTS "${unit}")
        file(READ "${unit}" old)
      endif()
      if(NOT old STREQUAL content)
        file(WRITE "${unit}" "${content}")
      endif()
      list(APPEND kept "${unit}")
      set(batch "")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  # Every file of a unit but the first is an included one to g++, which then
  # takes their unnamed-namespace types in templates for a header's.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# vorn_library(NAME <target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# A static library made of every src/*.cpp (and src/**/*.cpp) of the calling
# folder, public headers under include/, and a test executable <target>_tests
# from tests/*_test.cpp registered with CTest.
# SEPARATE_SOURCES and SEPARATE_TESTS name the files, under src/ and tests/,
# that vorn_unity compiles alone; ONE_FILE_UNITS compiles every source alone.
function(vorn_library)
  cmake_parse_arguments(ARG "ONE_FILE_UNITS" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS;FUZZ_SOURCES;SEPARATE_SOURCES;SEPARATE_TESTS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  # A fuzz configuration builds only what its fuzzers link. A library that
  # names FUZZ_SOURCES (files under src/, possibly none) is built from those
  # alone there; with none it carries only its headers and links. A unit
  # missing from the list shows as an undefined symbol when a fuzzer links.
  if(VORN_FUZZ AND (DEFINED ARG_FUZZ_SOURCES OR "FUZZ_SOURCES" IN_LIST ARG_KEYWORDS_MISSING_VALUES))
    list(TRANSFORM ARG_FUZZ_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/src/" OUTPUT_VARIABLE srcs)
  endif()
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_include_directories(${ARG_NAME}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${ARG_NAME} PUBLIC vorn_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(NOT ARG_ONE_FILE_UNITS)
      vorn_unity(${ARG_NAME} SEPARATE ${ARG_SEPARATE_SOURCES})
    endif()
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${ARG_NAME} INTERFACE vorn_options ${ARG_DEPS})
  endif()
  vorn_check_includes(${ARG_NAME} "${CMAKE_CURRENT_SOURCE_DIR}/include" "${CMAKE_CURRENT_SOURCE_DIR}/src")
  if(VORN_TESTS)
    vorn_tests(NAME ${ARG_NAME}_tests DEPS ${ARG_NAME} ${ARG_TEST_DEPS}
      INCLUDE_DIRS "${CMAKE_CURRENT_SOURCE_DIR}/src" SEPARATE ${ARG_SEPARATE_TESTS})
  endif()
endfunction()

# The include check (scripts/check-includes.sh) compares what each target's
# files include with the project libraries it links directly. A target joins
# it with the folders that hold its own files (sources and headers);
# vorn_write_include_map, called once every target exists, writes for each
# its kind, those folders, its include folders and its direct dependencies to
# include-map.txt in the build folder, so the check reads CMake's own answer.
function(vorn_check_includes target)
  set_property(GLOBAL APPEND PROPERTY VORN_CHECKED_TARGETS ${target})
  set_property(TARGET ${target} PROPERTY VORN_CHECKED_DIRS ${ARGN})
endfunction()

function(vorn_write_include_map)
  get_property(targets GLOBAL PROPERTY VORN_CHECKED_TARGETS)
  set(out "")
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} TYPE)
    get_target_property(dirs ${t} VORN_CHECKED_DIRS)
    if(kind STREQUAL "INTERFACE_LIBRARY")
      get_target_property(incs ${t} INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(incs ${t} INCLUDE_DIRECTORIES)
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    string(APPEND out "target\t${t}\t${kind}\n")
    foreach(field IN ITEMS dirs incs deps)
      if(${field})
        foreach(value IN LISTS ${field})
          string(APPEND out "${field}\t${value}\n")
        endforeach()
      endif()
    endforeach()
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/include-map.txt" CONTENT "${out}")
endfunction()

# vorn_tests(NAME <target> [DEPS <targets>...] [INCLUDE_DIRS <dirs>...] [SEPARATE <files>...])
# The test executable of the calling folder: every tests/*_test.cpp, linked
# with DEPS, the shared test helpers and gtest, registered with CTest.
function(vorn_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;INCLUDE_DIRS;SEPARATE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME} ${tests})
  target_include_directories(${ARG_NAME} PRIVATE ${ARG_INCLUDE_DIRS} "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' own units need no -O2: they wait on children, sockets and
  # the engine, and at -O1 they compile in two thirds of the time. The
  # libraries they test keep the build's own level.
  target_compile_options(${ARG_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  vorn_unity(${ARG_NAME} SEPARATE ${ARG_SEPARATE})
  vorn_check_includes(${ARG_NAME} "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  vorn_build_paths(${ARG_NAME} VORN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VORN_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# vorn_fuzz_target(NAME <name> SOURCES <files>... DEPS <targets>...)
# A libFuzzer target, built only in a clang build configured with VORN_FUZZ=ON
# (scripts/fuzz.sh); every fuzz target joins the `fuzz_targets` target.
if(VORN_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()
function(vorn_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VORN_FUZZ)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  add_dependencies(fuzz_targets ${ARG_NAME})
endfunction()

# vorn_build_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Paths of this checkout and build that a test or benchmark opens. Each NAME
# becomes a macro naming a `const char*` defined in one generated unit of the
# target, so the path is in no compiler command: a definition holding it
# would make every unit of the target a new compilation in each clone, and a
# fresh clone could reuse nothing an earlier build compiled. Paths may be
# generator expressions; a target may call this more than once.
function(vorn_build_paths target)
  get_target_property(known ${target} VORN_BUILD_PATHS)
  if(NOT known)
    set(known "")
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-paths")
    target_sources(${target} PRIVATE "${dir}/paths.cpp")
    set_source_files_properties("${dir}/paths.cpp" PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
    # Every unit sees the declarations; the header holds names only, the
    # same in every clone.
    target_compile_options(${target} PRIVATE "SHELL:-include ${dir}/paths.hpp")
    set_target_properties(${target} PROPERTIES VORN_BUILD_PATHS_DIR "${dir}")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vorn_write_build_paths [[${target}]])")
  endif()
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    target_compile_definitions(${target} PRIVATE ${name}=vorn_build_path_${name})
    list(APPEND known "${name}" "${value}")
  endwhile()
  set_target_properties(${target} PROPERTIES VORN_BUILD_PATHS "${known}")
endfunction()

function(vorn_write_build_paths target)
  get_target_property(known ${target} VORN_BUILD_PATHS)
  get_target_property(dir ${target} VORN_BUILD_PATHS_DIR)
  set(header "#pragma once\n")
  set(unit "#include \"paths.hpp\"\n")
  while(known)
    list(POP_FRONT known name value)
    string(APPEND header "extern const char* const vorn_build_path_${name};\n")
    string(APPEND unit "const char* const vorn_build_path_${name} = \"${value}\";\n")
  endwhile()
  file(GENERATE OUTPUT "${dir}/paths.hpp" CONTENT "${header}")
  file(GENERATE OUTPUT "${dir}/paths.cpp" CONTENT "${unit}")
endfunction()
