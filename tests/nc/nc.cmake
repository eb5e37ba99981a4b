# NC table cache in the shared segment, NC context, statistics, sizing and LOOKUP, against the server
# (the sizing also short of memory).
ox_test(test_nc_cache
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_nc_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_nc_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_nc_memory.cpp
  LIBS ox_nc ox_pgtest ox_lc ox_zefdb ox_expr ox_htmem ox_shm ox_util ox_alloc_fault
  LABELS db
  # one suite database and one segment name: its cases take turns
  RESOURCE_LOCK nc_cache_suite)
# The NC engine's access to the shared segment: the NC area, its overflow
# flag, size limits and the lock handling of the wrappers.
ox_test(test_htmem
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_htmem.cpp
  LIBS ox_htmem ox_shm ox_util)
