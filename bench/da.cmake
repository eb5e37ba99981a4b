# The loader end to end with data availability on against off, same files.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_da
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_da.cpp
  LIBS ox_core PostgreSQL::PostgreSQL)
