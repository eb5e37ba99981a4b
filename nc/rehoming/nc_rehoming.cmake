# Rehoming of NC elements: the configuration, the flapping state machine and the rehoming log.
ox_module(nc_rehoming
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/nc_rehoming_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_flapping.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nc_rehoming_log.cpp
  DEPS ox_htmem ox_zefdb ox_shm ox_util)
