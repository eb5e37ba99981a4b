# Rehoming of NC elements: configuration, flapping, the rehoming log.
ox_test(test_nc_rehoming
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nc_rehoming.cpp
  LIBS ox_nc_rehoming ox_pgtest
  LABELS db)
# NC record resolution and the version writers against the server and the shared cache.
ox_test(test_nc_resolve
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nc_resolve.cpp
  LIBS ox_nc_resolve ox_pgtest
  LABELS db)
