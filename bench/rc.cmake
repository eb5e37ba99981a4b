# The record cache: inserts with half merges at 80k rows, dump and restore of
# a full cache, and the memory of a full cache.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_rc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rc.cpp ${CMAKE_CURRENT_LIST_DIR}/bench_alloc_count.cpp
  LIBS ox_rc ox_pdo PostgreSQL::PostgreSQL)
