# The probe's entry text is checked against the JSON library's own.
target_sources(test_${suite} PRIVATE ${CMAKE_SOURCE_DIR}/tests/tools/probe_entry.cpp)
# The allocation-limit test runs one fuzz harness.
if(TARGET fuzz_fat)
  add_dependencies(test_${suite} fuzz_fat)
endif()
