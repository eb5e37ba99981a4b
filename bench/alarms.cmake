# Alarm evaluation of written rows against 10 definitions of their table, states in the segment.
ox_bench(bench_alarms SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_alarms.cpp
  LIBS ox_al ox_rows ox_expr ox_htmem ox_shm ox_util)
