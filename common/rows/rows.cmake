# Rows: object pools, row objects, column containers, column evaluation and
# the loader's variable resolver.
ox_module(rows
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mbm_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data_col.cpp
    ${CMAKE_CURRENT_LIST_DIR}/row_object.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_get_var.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_columns.cpp
  DEPS ox_lqm ox_expr ox_util)
