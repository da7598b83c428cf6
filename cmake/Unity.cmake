# Unity builds: a target's sources compiled a batch at a time, each batch one translation unit, so
# what its files share (the headers past the precompiled ones, every inline function and template
# they instantiate) is compiled once per batch instead of once per file. That pays wherever a file's
# own code is small beside what it pulls in: the unit tests (compiled at -O0, where every inline
# function a unit uses is emitted again in that unit), the Python bindings and the libraries. A
# batch is rebuilt whole when one of its files changes, so the batch size bounds an incremental
# rebuild.
#
# File-local names must therefore be distinct across the files of a target; a file that cannot
# join a batch says why beside SKIP_UNITY_BUILD_INCLUSION. Configure with -DZZ_UNITY=OFF to compile
# file by file again (to check a change for clashes, or for a debugger's sake).
option(ZZ_UNITY "Compile the targets that gain from it in batches (unity builds)" ON)

# zz_unity(<target> BATCH <files per translation unit>)
function(zz_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(ZZ_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    # A batch includes its files by paths relative to the checkout, so the compiler cache serves one
    # checkout's batches to another (CMake 4.0 and later; earlier versions write absolute paths).
    set_target_properties(${target} PROPERTIES UNITY_BUILD_RELOCATABLE ON)
    # GCC reads a batched source file as a header, and warns that a coroutine's frame defined there
    # holds a type of the file's anonymous namespace: a warning about headers shared between
    # translation units, which a batch's files are not.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# zz_unity_libraries(<dir> BATCH <n>): every static library defined in <dir> and below, unless it
# set UNITY_BUILD OFF itself. Libraries are compiled at -O3, where most of a unit's time goes to
# optimising the inline code it shares with its neighbours: in batches of 8 their CPU falls by a
# third to a half.
function(zz_unity_libraries dir)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT unity STREQUAL "OFF")
      zz_unity(${target} BATCH ${ARG_BATCH})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zz_unity_libraries(${subdir} BATCH ${ARG_BATCH})
  endforeach()
endfunction()
