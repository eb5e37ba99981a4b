# The load configuration, the reload poll, the loader and data-availability
# settings, and the readers when memory runs short (all against the database).
ox_test(test_lc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_lc_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_lc_reread.cpp
  LIBS ox_lc ox_pgtest
  LABELS db)
ox_test(test_ldr_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ldr_settings.cpp
  LIBS ox_lc ox_pgtest
  LABELS db)
ox_test(test_lc_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lc_memory.cpp
  LIBS ox_lc ox_pgtest ox_alloc_fault
  LABELS db)
