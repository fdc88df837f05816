# kelva_fuzz(<name> <libraries>...)
# One libFuzzer harness: tests/fuzz/<name>.cpp linked with <libraries>, built as fuzz_<name>,
# and one CTest test fuzz/<name> that fuzzes it for KELVA_FUZZ_SECONDS (environment, default
# 60) from the seeds in tests/fuzz/corpus/<name>/ and fails on any crash (see tests/fuzz/run).
function(kelva_fuzz name)
  set(_src ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  set(_seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NOT EXISTS ${_src} OR NOT IS_DIRECTORY ${_seeds})
    message(FATAL_ERROR "kelva_fuzz(${name}): needs ${_src} and the seed folder ${_seeds}")
  endif()
  add_executable(fuzz_${name} ${_src})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz fuzz_${name})
  add_test(NAME fuzz/${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run $<TARGET_FILE:fuzz_${name}> ${_seeds}
            ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set_tests_properties(fuzz/${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
