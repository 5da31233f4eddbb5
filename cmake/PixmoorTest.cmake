include(GoogleTest)

# pixmoor_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable whose cases ctest runs in parallel.
function(pixmoor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PIXMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             PIXMOOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
