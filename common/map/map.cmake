# The daemon driver: command line, start-up, signal table and main loop. The
# program entry (ox_loader_main.cpp) is the executable's own source.
ox_module(map
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/map_args.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_signals.cpp
  DEPS ox_shm ox_util)
