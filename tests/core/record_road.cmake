# The record road's own pieces against the real server: the failed-file
# statement, the NC-result rule and the connection renewal.
ox_test(test_record_road
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_record_road.cpp
  LIBS ox_core ox_pgtest
  LABELS db)
