# The loader core: the loader context (build, reload, teardown, input pick-up,
# pid file, work-area statements), the record road, and the operations table
# the driver's main loop runs on.
ox_module(core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/map_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_teardown.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_pid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_work_area.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_loader_ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_failed_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_reconnect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_load_pass.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_ledger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_cache.cpp
  DEPS ox_al ox_nc_resolve ox_ev ox_rc ox_lqm ox_nc ox_rows ox_pdo ox_da ox_lc ox_isi ox_expr ox_zefdb ox_htmem ox_util)
