# Data availability: the writers and loads the bulk output and the loader
# core call (not built yet: they answer success and record nothing).
ox_module(da
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/da_unavailable.cpp
  DEPS ox_util)
