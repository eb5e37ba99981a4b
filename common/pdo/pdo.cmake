# Bulk output: data files of traffic rows and their load pass.
ox_module(pdo
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pdo_query.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdo_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdo_write.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdo_buffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdo_load.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdo_owner.cpp
  DEPS ox_da ox_rows ox_lc ox_zefdb ox_util)
