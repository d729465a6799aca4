# Compiler flags shared by every configuration, and the sanitizer modes.
add_library(qb_warnings INTERFACE)
target_compile_options(qb_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports spurious uninitialised reads through std::optional/expected,
  # and at -O2 spurious bounds and overlap findings inside libstdc++'s string
  # and vector code after inlining; they stay warnings, not errors.
  target_compile_options(qb_warnings INTERFACE -Wno-maybe-uninitialized
    -Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overflow
    -Wno-error=stringop-overread)
endif()

if(QB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QB_SANITIZE STREQUAL "thread")
  # g++ warns that TSan does not model std::atomic_thread_fence, which Boost.Asio
  # uses; the warning is about coverage, not a fault in our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT QB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QB_SANITIZE must be empty, address or thread")
endif()

if(QB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QB_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
