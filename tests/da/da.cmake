# Data availability against the real server: facts written, loaded,
# discarded or skipped through the loader's load pass.
ox_test(test_da
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_da.cpp
  LIBS ox_core ox_da ox_pdo ox_lc ox_pgtest ox_alloc_fault
  LABELS db)
