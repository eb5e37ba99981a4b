# The database layer and its dialect adapter.
ox_test(test_zefdb_dialect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_zefdb_dialect.cpp
  LIBS ox_zefdb)
ox_test(test_zefdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_zefdb.cpp
  LIBS ox_zefdb ox_pgtest
  LABELS db)
ox_test(test_zefdb_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_zefdb_memory.cpp
  LIBS ox_zefdb ox_pgtest ox_alloc_fault
  LABELS db)
ox_test(test_qob_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_qob_load.cpp
  LIBS ox_pgtest
  LABELS db)
