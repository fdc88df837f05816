# Compiler flags of the build flavours: warnings, warnings as errors, and the sanitizers.
#
#   KELVA_WERROR     ON: every warning is an error (the ci-* presets).
#   KELVA_SANITIZE   address: AddressSanitizer + UndefinedBehaviorSanitizer (ON means the same);
#                    thread: ThreadSanitizer; empty or OFF: none.
#   KELVA_FUZZ       ON: the libFuzzer harnesses of tests/fuzz (clang only); everything is built
#                    with the fuzzer's coverage, AddressSanitizer and UndefinedBehaviorSanitizer,
#                    and neither the unit tests nor the namespace suites are set up.

option(KELVA_WERROR "Treat every warning as an error" OFF)
set(KELVA_SANITIZE "" CACHE STRING "Sanitizers: address (with undefined), thread, or none")
set_property(CACHE KELVA_SANITIZE PROPERTY STRINGS "" address thread)
option(KELVA_FUZZ "Build the libFuzzer harnesses instead of the program and its tests" OFF)

# A boolean ON from older build folders means what it meant then: ASan + UBSan.
if(KELVA_SANITIZE MATCHES "^(ON|On|on|TRUE|True|true|YES|Yes|yes|1)$")
  set(_kelva_sanitize address)
elseif(KELVA_SANITIZE MATCHES "^(OFF|Off|off|FALSE|False|false|NO|No|no|0)?$")
  set(_kelva_sanitize "")
else()
  set(_kelva_sanitize ${KELVA_SANITIZE})
endif()
if(NOT _kelva_sanitize MATCHES "^(|address|thread)$")
  message(FATAL_ERROR "KELVA_SANITIZE must be address, thread or empty, not '${KELVA_SANITIZE}'")
endif()
if(KELVA_FUZZ AND _kelva_sanitize)
  message(FATAL_ERROR "KELVA_FUZZ brings its own sanitizers; leave KELVA_SANITIZE empty")
endif()
# What the rest of the build asks: "address", "thread" or "".
set(KELVA_SANITIZER "${_kelva_sanitize}")

add_compile_options(-Wall -Wextra -Wshadow)
if(KELVA_WERROR)
  add_compile_options(-Werror)
endif()

if(KELVA_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KELVA_SANITIZER STREQUAL "thread")
  # -Wno-tsan: gcc warns that ThreadSanitizer does not model the standalone fences of Asio's
  # handler blocks (boost/asio/detail/std_fenced_block.hpp); every handler of ours runs on the
  # thread that runs its private io_context, so nothing relies on those fences across threads.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

if(KELVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVA_FUZZ needs clang (libFuzzer); this is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Coverage for the fuzzer in every object; the harnesses themselves link libFuzzer's main.
  # clang 14 cannot emit the function-type check of a coroutine together with the fuzzer's coverage
  # ("Cannot represent a difference across sections"), so this build goes without it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
