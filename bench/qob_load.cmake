# The load procedure against COPY (new rows) and a staged upsert (merges).
find_package(PostgreSQL REQUIRED)
ox_bench(bench_qob_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_qob_load.cpp
  LIBS PostgreSQL::PostgreSQL)
