# The secondary NC tables: comparison and decision alone, statements against the server.
ox_test(test_nc_sec_decide
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nc_sec_decide.cpp
  LIBS ox_nc_secondary
  INTERNALS ox_nc_secondary)
ox_test(test_nc_secondary
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nc_secondary.cpp
  LIBS ox_nc_resolve ox_nc_secondary ox_nc ox_pgtest ox_alloc_fault
  LABELS db)
