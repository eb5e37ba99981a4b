# The ox_loader program end to end against the server's COPY and upsert, eight
# loaders at once, data availability on against off, memory over many files.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_e2e.cpp
  LIBS PostgreSQL::PostgreSQL)
# The program is defined after the benchmarks; both resolve at generation.
target_compile_definitions(bench_e2e PRIVATE OX_LOADER_BIN="$<TARGET_FILE:ox_loader>")
add_dependencies(bench_e2e ox_loader)
