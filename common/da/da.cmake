# Data availability: block and interval facts in files beside the data
# files, row counters per table, interval and day, and their procedure calls.
ox_module(da
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/da_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/da_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/da_counters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/da_calls.cpp
  DEPS ox_rows ox_zefdb ox_util)
