# The secondary NC tables: the pass over a master record's secondary tables and their writers.
ox_module(nc_secondary SOURCES ${CMAKE_CURRENT_LIST_DIR}/nc_secondary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nc_sec_compare.cpp ${CMAKE_CURRENT_LIST_DIR}/nc_sec_stmt.cpp
  DEPS ox_nc ox_htmem ox_lc ox_zefdb ox_shm ox_util)
