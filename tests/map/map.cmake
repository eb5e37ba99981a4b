# The daemon driver: signal table and main loop in-process, the ox_loader
# program itself from outside (its path handed in at generate time).
ox_test(test_driver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_driver_args.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_driver_signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_driver_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_driver_cli.cpp
  LIBS ox_map ox_util ox_pgtest
  LABELS db
  RUNS_LOADER)
