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
  if(CMAKE_CROSSCOMPILING)
    # Under Wine, one start per executable, not one per test case (a start costs a second).
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_SLOTS}
                         ENVIRONMENT "DRAVIK_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               PROCESSORS ${T_SLOTS}
               ENVIRONMENT "DRAVIK_BUILD_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=halt_on_error=1:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;TSAN_OPTIONS=halt_on_error=1;${T_ENV}")
endfunction()

# dravik_platform_sources(VAR sources...): VAR := the sources that belong to this platform.
# A file named *_posix.cpp or *_linux.cpp (or *_posix_test.cpp ...) is built only on Linux,
# *_windows.cpp (*_windows_test.cpp) only on Windows; every other file on both.
function(dravik_platform_sources var)
  set(kept)
  foreach(f ${ARGN})
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "_(posix|linux)(_test)?$" AND WIN32)
      continue()
    elseif(stem MATCHES "_windows(_test)?$" AND NOT WIN32)
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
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
