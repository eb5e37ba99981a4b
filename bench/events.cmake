# Load events: per-file overhead of events on against off, statistics updates.
if(NOT OX_FUZZ AND TARGET ns_fixture)
  find_package(PostgreSQL REQUIRED)
  ox_bench(bench_events
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_events.cpp
    LIBS ox_core ns_fixture PostgreSQL::PostgreSQL)
endif()
