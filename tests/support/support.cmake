# Test support. The header-only helpers (scratch_dir.h, log_capture.h, the
# suites' fixtures) need no target; the libraries: a fresh database per suite
# from the kit in db/ (pg_test.h), allocation-failure injection, and the
# notification fixture (ns_fixture.h).
if(NOT OX_FUZZ)
  find_package(GTest REQUIRED)
  find_package(PostgreSQL REQUIRED)
  add_library(ox_pgtest STATIC ${CMAKE_CURRENT_LIST_DIR}/pg_test.cpp)
  target_include_directories(ox_pgtest PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(ox_pgtest PUBLIC PostgreSQL::PostgreSQL GTest::gtest)
  target_compile_definitions(ox_pgtest PRIVATE OX_SOURCE_DIR="${OX_ROOT}")
endif()

# Allocation-failure injection (tests/support/alloc_fault.h): the suite's C
# allocation calls are wrapped at link time and operator new is replaced.
if(NOT OX_FUZZ)
  add_library(ox_alloc_fault OBJECT ${CMAKE_CURRENT_LIST_DIR}/alloc_fault.cpp)
  target_include_directories(ox_alloc_fault PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_options(ox_alloc_fault INTERFACE
    "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=strdup,--wrap=strndup,--wrap=free")
endif()

# The notification fixture: a private omniNames and the bridge double
# (tests/bridge), each a child process of the test.
if(NOT OX_FUZZ)
  find_program(OMNINAMES_EXECUTABLE omniNames PATHS /usr/bin /usr/sbin REQUIRED)
  add_library(ns_fixture STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ns_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ns_json.cpp)
  target_include_directories(ns_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(ns_fixture PRIVATE
    NS_BRIDGE_DOUBLE="$<TARGET_FILE:ns_bridge_double>"
    NS_OMNINAMES="${OMNINAMES_EXECUTABLE}")
  add_dependencies(ns_fixture ns_bridge_double)
endif()
