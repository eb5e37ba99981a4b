# The loader end to end against a raw COPY, the record road without the
# database load, and memory over many files.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_load.cpp
  LIBS ox_core PostgreSQL::PostgreSQL)
