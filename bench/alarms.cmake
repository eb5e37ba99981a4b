# Alarm evaluation of written rows against 10 definitions of their table, states in the
# segment; and the loader end to end with alarms on against alarms off.
find_package(PostgreSQL REQUIRED)
ox_bench(bench_alarms SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_alarms.cpp
  LIBS ox_core ox_al ox_rows ox_expr ox_htmem ox_shm ox_util PostgreSQL::PostgreSQL)
# Save and restore of 100k alarm states against a plain COPY of the same rows.
ox_bench(bench_alarm_states SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_alarm_states.cpp
  LIBS ox_al ox_htmem ox_shm ox_util PostgreSQL::PostgreSQL)
