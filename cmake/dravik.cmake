# dravik_test(NAME SOURCES... [LIBS libs...] [ENV k=v...])
# One GoogleTest executable; each test case becomes a CTest test.
# Tests find the stand-ins through the DRAVIK_BUILD_DIR environment variable.
function(dravik_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    DRAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DRAVIK_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "DRAVIK_BUILD_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=halt_on_error=1:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;TSAN_OPTIONS=halt_on_error=1;${T_ENV}")
endfunction()

# dravik_library(NAME sources...): a static library, or an interface placeholder while its
# folder holds no sources yet. Sets NAME_scope in the caller for target_link_libraries.
function(dravik_library name)
  if(ARGN)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    set(${name}_scope PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    set(${name}_scope INTERFACE PARENT_SCOPE)
  endif()
endfunction()
