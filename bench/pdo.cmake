# Rows through the bulk output (data files and qob_load.load_file) against a
# raw COPY of the same final rows.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_pdo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_pdo.cpp
  LIBS ox_pdo PostgreSQL::PostgreSQL)
