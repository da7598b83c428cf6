# zz_fuzz_target(<name> TARGET_SOURCE <file> SOURCES <library files...> [LIBS <targets...>])
# A fuzz target over its own sanitized copy of the code it exercises: libFuzzer with clang; with any
# other compiler the same target is linked to a replay-and-mutate driver, under the address and
# undefined-behaviour sanitizers either way.
function(zz_fuzz_target name)
  cmake_parse_arguments(ARG "" "TARGET_SOURCE" "SOURCES;LIBS" ${ARGN})
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_library(${name}_code STATIC ${ARG_SOURCES})
  target_include_directories(${name}_code PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name}_code PUBLIC ${sanitizers} -g)
  # Sanitizer flags of its own: the shared precompiled header does not apply.
  set_target_properties(${name}_code PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  # Its sources come from several libraries, whose file-local names are distinct only within each.
  set_target_properties(${name}_code PROPERTIES UNITY_BUILD OFF)
  target_link_options(${name}_code PUBLIC ${sanitizers})
  target_link_libraries(${name}_code PUBLIC ${ARG_LIBS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name}_code PUBLIC -fsanitize=fuzzer-no-link)
    add_executable(${name} ${ARG_TARGET_SOURCE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_TARGET_SOURCE} ${CMAKE_SOURCE_DIR}/platform/json/fuzz/standalone_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${name}_code)
endfunction()
