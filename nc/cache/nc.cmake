# The NC engine's table cache in the shared segment and its context, statistics and LOOKUP.
ox_module(nc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/nc_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_cache_build.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_query.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_stats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_history.cpp
  DEPS ox_nc_rehoming ox_htmem ox_lc ox_zefdb ox_expr ox_util)
