# Boost.Asio compiled once, in its own unit, instead of in every file that
# includes it; every target that links vorn_asio gets the matching define.
add_library(vorn_asio STATIC "${CMAKE_CURRENT_LIST_DIR}/asio/asio_impl.cpp")
target_compile_definitions(vorn_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vorn_asio PUBLIC Boost::boost Threads::Threads vorn_options)

# The Asio headers precompiled once for the whole build. A precompiled header
# is large (~180 MB) and slow to make, so every target above vorn_asio reuses
# this one instead of making its own. All of them share vorn_options, so the
# flags that must match between the header and its users do; g++ falls back to
# reading the headers if they ever do not. clang refuses a mismatched header
# outright, so a clang build gives each target its own.
set(vorn_asio_pch_headers
  "$<$<COMPILE_LANGUAGE:CXX>:<boost/asio.hpp$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<boost/asio/experimental/concurrent_channel.hpp$<ANGLE-R>>")
# Libraries are compiled with -fPIC and executables with -fPIE, and the
# header must match, so there is one of each.
add_library(vorn_asio_pch OBJECT "${CMAKE_CURRENT_LIST_DIR}/asio/asio_pch.cpp")
target_link_libraries(vorn_asio_pch PRIVATE vorn_asio)
target_precompile_headers(vorn_asio_pch PRIVATE ${vorn_asio_pch_headers})
add_library(vorn_asio_pch_pie OBJECT "${CMAKE_CURRENT_LIST_DIR}/asio/asio_pch.cpp")
set_target_properties(vorn_asio_pch_pie PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(vorn_asio_pch_pie PRIVATE -fPIE)
target_link_libraries(vorn_asio_pch_pie PRIVATE vorn_asio)
target_precompile_headers(vorn_asio_pch_pie PRIVATE ${vorn_asio_pch_headers})

# True in OUT when TARGET links vorn_asio, directly or through its links.
function(vorn_links_asio target out)
  set(seen "")
  set(todo "${target}")
  set(found FALSE)
  while(todo AND NOT found)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET "${t}")
      continue()
    endif()
    list(APPEND seen "${t}")
    if(t STREQUAL "vorn_asio")
      set(found TRUE)
      break()
    endif()
    get_target_property(type "${t}" TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(l "${t}" LINK_LIBRARIES)
      if(l)
        list(APPEND links ${l})
      endif()
    endif()
    get_target_property(il "${t}" INTERFACE_LINK_LIBRARIES)
    if(il)
      list(APPEND links ${il})
    endif()
    foreach(dep IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      list(APPEND todo "${dep}")
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The units that never reach an Asio or Beast header. Loading the precompiled
# header costs each unit seconds, so those units go without it; the list is
# made when the build is configured, and a unit that has since begun to use
# Asio still builds, only slower, until the next configure.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/asio_free_sources.py" "${CMAKE_SOURCE_DIR}"
  OUTPUT_VARIABLE vorn_asio_free_output
  RESULT_VARIABLE vorn_asio_free_result)
if(NOT vorn_asio_free_result EQUAL 0)
  message(FATAL_ERROR "cmake/asio_free_sources.py failed (${vorn_asio_free_result})")
endif()
string(REPLACE "\n" ";" VORN_ASIO_FREE_SOURCES "${vorn_asio_free_output}")

# Gives every compiled target under DIR (recursively) that links vorn_asio the
# precompiled Asio headers, for the units that use Asio; a target none of
# whose units does gets none. Called once, after every target exists.
function(vorn_apply_asio_pch dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type "${t}" TYPE)
    if(t MATCHES "^vorn_asio" OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    vorn_links_asio("${t}" uses)
    if(NOT uses)
      continue()
    endif()
    get_target_property(target_dir "${t}" SOURCE_DIR)
    get_target_property(sources "${t}" SOURCES)
    set(free "")
    set(using FALSE)
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.(cpp|cc)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${target_dir}" NORMALIZE OUTPUT_VARIABLE path)
      if(path IN_LIST VORN_ASIO_FREE_SOURCES)
        list(APPEND free "${src}")
      else()
        set(using TRUE)
      endif()
    endforeach()
    if(NOT using)
      continue()
    endif()
    if(free)
      set_source_files_properties(${free} TARGET_DIRECTORY "${t}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      if(type STREQUAL "EXECUTABLE")
        target_precompile_headers("${t}" REUSE_FROM vorn_asio_pch_pie)
      else()
        target_precompile_headers("${t}" REUSE_FROM vorn_asio_pch)
      endif()
    else()
      target_precompile_headers("${t}" PRIVATE ${vorn_asio_pch_headers})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    vorn_apply_asio_pch("${s}")
  endforeach()
endfunction()
