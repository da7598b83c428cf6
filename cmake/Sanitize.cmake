# ZZ_SANITIZE: "" (none), "address" (AddressSanitizer with UndefinedBehaviorSanitizer) or "thread"
# (ThreadSanitizer). Applies to every target; use a build directory of its own for each value.
set(ZZ_SANITIZE "" CACHE STRING "Sanitizer for every target: empty, address or thread")
set_property(CACHE ZZ_SANITIZE PROPERTY STRINGS "" address thread)

if(ZZ_SANITIZE STREQUAL "address")
  # Undefined behaviour ends the process at its first report: with ASan loaded UBSan writes to
  # standard error whatever log_path says, and a report made during a passing test would be lost.
  set(zz_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZZ_SANITIZE STREQUAL "thread")
  set(zz_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's headers use std::atomic_thread_fence, which TSan cannot model; g++ says so for every
  # translation unit that includes them.
  add_compile_options(-Wno-tsan)
elseif(NOT ZZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZZ_SANITIZE must be empty, \"address\" or \"thread\", not \"${ZZ_SANITIZE}\"")
endif()

if(zz_sanitize_flags)
  add_compile_options(${zz_sanitize_flags} -g)
  add_link_options(${zz_sanitize_flags})
endif()
