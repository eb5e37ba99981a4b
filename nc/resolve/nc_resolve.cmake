# NC record resolution and the version writers (database first, then the shared cache).
ox_module(nc_resolve
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/nc_sql.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_write.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_entity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_compare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_validate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_secondary.cpp
  DEPS ox_nc ox_nc_rehoming ox_rows ox_lc ox_zefdb ox_htmem ox_util)
