# The daemon driver: command line, start-up, signal table and main loop.
ox_module(driver
  SOURCES map_args.cpp map_driver.cpp map_signals.cpp map_loader_ops.cpp
  DEPS ox_util)
