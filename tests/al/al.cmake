# Alarm engine against the real server and a real shared segment.
ox_test(test_al
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_al_defs_states.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_al_eval.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_al_persist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_al_memory.cpp
  LIBS ox_al ox_rows ox_expr ox_htmem ox_shm ox_pgtest ox_alloc_fault
  INTERNALS ox_al
  LABELS db)
