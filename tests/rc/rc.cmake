# The record cache and the deferred-notification queues on their own, and the
# cache callbacks, dump and restore against the real server.
ox_test(test_record_cache
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_record_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_lqm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_lqm_memory.cpp
  LIBS ox_rc ox_lqm ox_alloc_fault)
ox_test(test_cache_dump
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cache_dump.cpp
  LIBS ox_rc ox_pdo ox_pgtest ox_alloc_fault
  INTERNALS ox_rc
  LABELS db)
ox_test(test_e2e_cache
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_e2e_cache.cpp
  LIBS ox_pgtest
  LABELS db
  RUNS_LOADER)
