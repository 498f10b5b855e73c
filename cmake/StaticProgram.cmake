# The `vorn` program links every library but the C library statically, and is
# not position-independent. Agents and scripts run it in loops, and most of
# what a short verb cost was the dynamic loader: mapping ten shared libraries
# and applying some 35,000 relocations, each written page a copy-on-write
# fault. Tests, benches and the shared C ABI keep the shared libraries.
#
# Each external library is linked through a twin target, vorn_dep_<name>: it
# carries the library's usage requirements, and links its static archive
# when the executable being linked has the property VORN_STATIC_PROGRAM set,
# the shared library otherwise.

# fmt and toml++ come as shared libraries only; their compiled parts are
# built here from the installed headers.
add_library(vorn_fmt_static STATIC "${CMAKE_CURRENT_LIST_DIR}/static/fmt.cpp")
target_link_libraries(vorn_fmt_static PRIVATE fmt::fmt vorn_options)
set_target_properties(vorn_fmt_static PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(vorn_tomlplusplus_static STATIC "${CMAKE_CURRENT_LIST_DIR}/static/tomlplusplus.cpp")
target_link_libraries(vorn_tomlplusplus_static PRIVATE PkgConfig::TOMLPP vorn_options)
set_target_properties(vorn_tomlplusplus_static PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The static archive beside a shared library's file, or FATAL_ERROR.
function(vorn_static_archive out shared)
  get_filename_component(dir "${shared}" DIRECTORY)
  get_filename_component(name "${shared}" NAME_WE)
  if(NOT EXISTS "${dir}/${name}.a")
    message(FATAL_ERROR "${dir}/${name}.a not found: the vorn program links it statically")
  endif()
  set(${out} "${dir}/${name}.a" PARENT_SCOPE)
endfunction()

# vorn_dep_<name>: the imported target's compile usage, and at link time its
# static form (a target or an archive) or the imported target itself.
function(vorn_static_twin name imported static)
  add_library(vorn_dep_${name} INTERFACE)
  target_include_directories(vorn_dep_${name} SYSTEM INTERFACE
    "$<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>")
  target_compile_definitions(vorn_dep_${name} INTERFACE
    "$<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_DEFINITIONS>")
  target_compile_options(vorn_dep_${name} INTERFACE "$<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_OPTIONS>")
  set(is_static "$<BOOL:$<TARGET_PROPERTY:VORN_STATIC_PROGRAM>>")
  target_link_libraries(vorn_dep_${name} INTERFACE "$<IF:${is_static},${static},${imported}>" ${ARGN})
endfunction()

function(vorn_imported_file out imported)
  get_target_property(file ${imported} IMPORTED_LOCATION)
  if(NOT file)
    get_target_property(configs ${imported} IMPORTED_CONFIGURATIONS)
    list(GET configs 0 config)
    get_target_property(file ${imported} IMPORTED_LOCATION_${config})
  endif()
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

vorn_static_twin(fmt fmt::fmt vorn_fmt_static)
vorn_static_twin(tomlplusplus PkgConfig::TOMLPP vorn_tomlplusplus_static)
vorn_static_archive(yaml_archive "${YAML_LINK_LIBRARIES}")
vorn_static_twin(yaml PkgConfig::YAML "${yaml_archive}")
vorn_static_archive(sqlite_archive "${SQLite3_LIBRARY}")
vorn_static_twin(sqlite SQLite::SQLite3 "${sqlite_archive}")
vorn_imported_file(crypto_file OpenSSL::Crypto)
vorn_static_archive(crypto_archive "${crypto_file}")
vorn_imported_file(ssl_file OpenSSL::SSL)
vorn_static_archive(ssl_archive "${ssl_file}")
# libssl needs libcrypto after it; both need the C library's threads and
# loader, which stay shared.
vorn_static_twin(crypto OpenSSL::Crypto "${crypto_archive}" Threads::Threads ${CMAKE_DL_LIBS})
vorn_static_twin(ssl OpenSSL::SSL "${ssl_archive};${crypto_archive}" vorn_dep_crypto)
vorn_imported_file(protobuf_file protobuf::libprotobuf-lite)
vorn_static_archive(protobuf_archive "${protobuf_file}")
vorn_static_twin(protobuf_lite protobuf::libprotobuf-lite "${protobuf_archive}" Threads::Threads)

# The linker lays out first the functions that cmake/start-order.txt names
# (written by scripts/start-order.sh): the ones the program's short verbs
# run. Scattered over a 12 MB text they cost a verb about 60 page faults, and
# on a virtual machine each fault costs microseconds; side by side they fit
# in a few pages. A name the program no longer has is skipped.
set(VORN_START_ORDER "${CMAKE_CURRENT_LIST_DIR}/start-order.txt")

# Marks an executable as a static program (see above).
function(vorn_static_program target)
  set_target_properties(${target} PROPERTIES VORN_STATIC_PROGRAM ON)
  target_link_options(${target} PRIVATE -no-pie -static-libstdc++ -static-libgcc
    "LINKER:--symbol-ordering-file=${VORN_START_ORDER}" "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VORN_START_ORDER}")
endfunction()
