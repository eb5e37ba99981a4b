# Deferred-notification queues: notifications held until their rows are loaded.
ox_module(lqm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lqm.cpp
  DEPS ox_util)
