# The database layer's row reading side by side with libpq's whole result and single-row mode.
ox_bench(bench_zefdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zefdb.cpp
  LIBS ox_zefdb)
