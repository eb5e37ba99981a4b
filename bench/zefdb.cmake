ox_bench(bench_zefdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zefdb.cpp
  LIBS ox_zefdb)
