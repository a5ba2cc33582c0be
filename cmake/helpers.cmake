# One helper per kind of target, so that a new test, benchmark or fuzz target
# is one line.

# qel_test(NAME src... [LIBS lib...] [FIXTURE name] [TIMEOUT seconds])
# A GoogleTest program; every test case runs as a process of its own, inside
# the private mount and IPC namespaces that the test support sets up, so test
# cases never see each other's registry file, status file or semaphore.
# FIXTURE: the ctest fixture (a test that prepares something) its cases need.
# TIMEOUT: each case's limit in seconds (120 unless given).
function(qel_test name)
  cmake_parse_arguments(T "" "FIXTURE;TIMEOUT" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE qel_test_support ${T_LIBS} GTest::gtest GTest::gmock)
  # Test programs interpose syslog(); export it so that shared libraries bind to it.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURE)
    list(APPEND properties FIXTURES_REQUIRED ${T_FIXTURE})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# qel_bench(NAME src... [LIBS lib...])
function(qel_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} qel_bench_support)
endfunction()

# qel_fuzzer(NAME src... [LIBS lib...])
# Builds NAME (libFuzzer) and NAME-replay (a plain main that runs the inputs
# it is given, so that a crashing input reproduces without the fuzzer).
function(qel_fuzzer name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  qel_fuzz_replay(${name}-replay ${F_UNPARSED_ARGUMENTS} LIBS ${F_LIBS})
endfunction()

# qel_fuzz_replay(NAME src... [LIBS lib...])
# A fuzz entry linked with the plain replay main only: builds with any
# compiler, so that the normal build can run a fuzz target over its corpus.
function(qel_fuzz_replay name)
  cmake_parse_arguments(R "" "" "LIBS" ${ARGN})
  add_executable(${name} ${R_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  target_link_libraries(${name} PRIVATE ${R_LIBS})
endfunction()

# qel_layer(NAME src... USES lib...)
# One folder of the module: a static library of its sources that may use only
# the libraries named after USES. A shared library NAME_alone is linked from
# all of its objects and those libraries alone, with no undefined symbol
# allowed, so that a call into a folder above fails the build.
function(qel_layer name)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  add_library(${name} STATIC ${L_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_USES})
  add_library(${name}_alone SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(${name}_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  target_link_options(${name}_alone PRIVATE -Wl,--no-undefined)
endfunction()
