# Rehoming of NC elements: configuration, flapping, the rehoming log.
ox_test(test_nc_rehoming
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nc_rehoming.cpp
  LIBS ox_nc_rehoming ox_pgtest
  LABELS db)
