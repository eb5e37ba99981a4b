# Load configuration: datasource, rulesets, relations, load map, loader and
# data-availability settings, event keys and reload requests.
ox_module(lc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lc_query.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lc_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ldr_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lc_relations.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lc_loadmap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lc_event_keys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lc_reread.cpp
  DEPS ox_zefdb ox_util)
