ox_test(test_rows
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_row_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_map_columns.cpp
  LIBS ox_rows ox_alloc_fault)
