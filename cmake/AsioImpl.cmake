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

# Gives every compiled target under DIR (recursively) that links vorn_asio the
# precompiled Asio headers. Called once, after every target exists.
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
