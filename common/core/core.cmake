# The loader core: the loader context and the record road.
ox_module(core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/map_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_failed_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_reconnect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_load_pass.cpp
  DEPS ox_rows ox_pdo ox_da ox_isi ox_lc ox_zefdb ox_htmem ox_util)
