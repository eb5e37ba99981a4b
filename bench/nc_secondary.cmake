# A master insert with two secondary tables against a master insert alone.
ox_bench(bench_nc_secondary
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_nc_secondary.cpp
  LIBS ox_nc_secondary ox_nc)
