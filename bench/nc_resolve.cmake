# NC record resolution: kept elements in one and several processes, first
# sightings against the same INSERTs through plain libpq, and the wait of a
# writer for the segment's lock while other loaders read.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_nc_resolve
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_nc_resolve.cpp
  LIBS ox_nc_resolve PostgreSQL::PostgreSQL)
