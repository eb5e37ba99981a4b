# The loader context: its pid file on its own, and the context against the
# suite's database (the private cluster).
ox_test(test_map_pid
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_map_pid.cpp
  LIBS ox_core ox_pgtest)
ox_test(test_map_context
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_map_context.cpp
  LIBS ox_core ox_pgtest
  INTERNALS ox_core
  LABELS db)
