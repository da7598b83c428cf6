# Precompiled headers. The standard library, Asio's coroutine, timer and socket headers and
# nlohmann::json are parsed once per set of compile flags instead of once per translation unit.
# GCC accepts a precompiled header only under the flags it was built with (-fPIC or -fPIE, the
# optimisation level, the macros its headers test), hence one PCH target per flag set:
#   zz_pch       libraries and extension modules (-fPIC, release optimisation)
#   zz_pch_test  unit-test executables (-fPIE, ZZ_TEST_OPTIMIZE, GoogleTest)
# A target that cannot use its PCH still builds (GCC falls back to the header's text), only slower;
# -Winvalid-pch says so.
option(ZZ_PCH "Precompile the heavy third-party and standard headers" ON)

set(zz_pch_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <exception>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <thread> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp>)

# zz_pch_target(<name> [TEST]): a target whose only job is to build the PCH others reuse.
function(zz_pch_target name)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(${name} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  if(ARG_TEST)
    # Same flags as an executable of zz_unit_test: position-independent executable code, the
    # tests' optimisation level, GoogleTest's macros.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE ${ZZ_TEST_OPTIMIZE})
    target_link_libraries(${name} PRIVATE GTest::gtest)
    target_precompile_headers(${name} PRIVATE ${zz_pch_headers} <gtest/gtest.h>)
  else()
    target_precompile_headers(${name} PRIVATE ${zz_pch_headers})
  endif()
endfunction()

# zz_links_boost(<target> <var>): whether <target> links zz_boost, itself or through its libraries.
# Asio's headers add static initialisers that call into zz_boost, so only such targets may take a
# precompiled header that includes them.
function(zz_links_boost target var)
  set(seen "")
  set(queue ${target})
  list(LENGTH queue left)
  while(left GREATER 0)
    list(POP_FRONT queue t)
    list(LENGTH queue left)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "zz_boost")
      set(${var} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(direct ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS direct interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(TARGET ${lib})
        list(APPEND queue ${lib})
        list(LENGTH queue left)
      endif()
    endforeach()
  endwhile()
  set(${var} FALSE PARENT_SCOPE)
endfunction()

# zz_use_pch(<dir>): every target defined under <dir> that links zz_boost reuses the PCH of its flag
# set: libraries and extension modules zz_pch, unit-test executables zz_pch_test. Targets built with
# flags of their own say so with DISABLE_PRECOMPILE_HEADERS.
function(zz_use_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(has_pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(no_pch ${target} DISABLE_PRECOMPILE_HEADERS)
    if(has_pch OR no_pch OR target MATCHES "^zz_pch")
      continue()
    endif()
    zz_links_boost(${target} links_boost)
    if(NOT links_boost)
      continue()
    endif()
    get_target_property(unit_test ${target} ZZ_UNIT_TEST)
    if(type MATCHES "^(STATIC|SHARED|MODULE)_LIBRARY$")
      target_precompile_headers(${target} REUSE_FROM zz_pch)
    elseif(unit_test AND TARGET zz_pch_test)
      target_precompile_headers(${target} REUSE_FROM zz_pch_test)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zz_use_pch(${subdir})
  endforeach()
endfunction()

if(ZZ_PCH)
  zz_pch_target(zz_pch)
  if(ZZ_BUILD_TESTS)
    zz_pch_target(zz_pch_test TEST)
  endif()
endif()
