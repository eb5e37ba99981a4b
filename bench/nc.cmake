# The NC cache: its build from 1M NC rows against a plain SELECT of the same rows,
# and lookups of cached elements by 1, 2, 4 and 8 processes on one segment.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_nc_cache
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_nc_cache.cpp
  LIBS ox_nc ox_lc ox_zefdb ox_htmem ox_shm ox_util PostgreSQL::PostgreSQL)
