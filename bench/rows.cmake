ox_bench(bench_rows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rows.cpp ${CMAKE_CURRENT_LIST_DIR}/bench_alloc_count.cpp
  LIBS ox_rows)
