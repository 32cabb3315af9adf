# dravik_test(NAME SOURCES... [LIBS libs...] [ENV k=v...] [TIMEOUT s] [SLOTS n])
# One GoogleTest executable; each test case becomes a CTest test.
# Tests find the stand-ins through the DRAVIK_BUILD_DIR environment variable.
# SLOTS: how many of ctest's parallel slots (the presets' "jobs") each test takes. Tests that
# compute take 2 (the default); whole tasks that mostly wait for their guests take 1, so twice
# as many of them run at once without more tests computing at once.
function(dravik_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SLOTS" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    DRAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DRAVIK_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SLOTS)
    set(T_SLOTS 2)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               PROCESSORS ${T_SLOTS}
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
