# The record cache: rows merged by key before they are written, the loader's
# cache callbacks, and the dump file that carries cached rows across a restart.
ox_module(rc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/record_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cache_callbacks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cache_dump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cache_journal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cache_notes.cpp
  DEPS ox_lqm ox_pdo ox_rows ox_htmem ox_util)
