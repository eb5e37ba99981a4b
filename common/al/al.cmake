# Alarm engine: definitions, states in the shared segment, evaluation, persistence.
ox_module(al
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/al_row_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/al_defs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/al_shm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/al_history.cpp
    ${CMAKE_CURRENT_LIST_DIR}/al_eval.cpp
    ${CMAKE_CURRENT_LIST_DIR}/al_persist.cpp
  DEPS ox_rows ox_expr ox_lc ox_zefdb ox_htmem ox_util)
