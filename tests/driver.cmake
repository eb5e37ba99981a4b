# The daemon driver: signal table and main loop in-process, the ox_loader
# program itself from outside (its path handed in at generate time).
ox_test(test_driver
  SOURCES test_driver_args.cpp test_driver_signals.cpp test_driver_loop.cpp test_driver_cli.cpp
  LIBS ox_driver ox_util)
if(TARGET test_driver)
  target_compile_definitions(test_driver PRIVATE OX_LOADER_BIN="$<TARGET_FILE:ox_loader>")
  add_dependencies(test_driver ox_loader)
endif()
