# Test helpers; included only when BUILD_TESTING is on.
find_package(GTest REQUIRED)
include(GoogleTest)

# pixmoor_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable whose cases ctest runs in parallel.
function(pixmoor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_features(${name} PRIVATE cxx_std_23)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared test helpers: "support/…".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE PIXMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             PIXMOOR_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             PIXMOOR_VERSION="${PROJECT_VERSION}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# Every fuzzer, so one target (and the fuzz build preset) builds them all.
if(PIXMOOR_FUZZ)
  add_custom_target(fuzzers)
endif()

# pixmoor_fuzzer(<name> SOURCES <files...> LIBS <targets...> CORPUS <seed folders...>)
# A libFuzzer target, built only with PIXMOOR_FUZZ, and a short ctest run of it
# (label "fuzz") that keeps what it finds in the build tree, not in the seeds.
function(pixmoor_fuzzer name)
  if(NOT PIXMOOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_features(${name} PRIVATE cxx_std_23)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=20 -timeout=10 -rss_limit_mb=2048
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
