# Boost.Asio compiled once, in its own unit, instead of in every file that
# includes it; every target that links vorn_asio gets the matching define.
add_library(vorn_asio STATIC "${CMAKE_CURRENT_LIST_DIR}/asio/asio_impl.cpp")
target_compile_definitions(vorn_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vorn_asio PUBLIC Boost::boost Threads::Threads vorn_options)
target_precompile_headers(vorn_asio PUBLIC
  "$<$<COMPILE_LANGUAGE:CXX>:<boost/asio.hpp$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<boost/asio/experimental/concurrent_channel.hpp$<ANGLE-R>>")
