# Rehoming of NC elements: configuration (also short of memory), flapping, the rehoming log.
ox_test(test_nc_rehoming
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_nc_rehoming.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_nc_rehoming_memory.cpp
  LIBS ox_nc_rehoming ox_pgtest ox_alloc_fault
  LABELS db)
# NC record resolution and the version writers against the server and the shared cache (also short
# of memory).
ox_test(test_nc_resolve
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_nc_resolve.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_nc_resolve_memory.cpp
  LIBS ox_nc_resolve ox_pgtest ox_alloc_fault
  LABELS db)
# NC elements end to end through the loader program.
ox_test(test_nc_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nc_e2e.cpp
  LIBS ox_pgtest
  LABELS db
  RUNS_LOADER)
