# The loader end to end: ox_loader run as a program on LIF files against the
# suite's database (the private cluster), its rows, disposals and log lines.
ox_test(test_e2e_load
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_e2e_load.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_e2e_signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_e2e_takers.cpp
  LIBS ox_pgtest
  LABELS db
  RUNS_LOADER)
# The loader with the record cache killed at pinned moments, and the
# notifications it keeps beside its journal (omniNames and the bridge double).
if(NOT OX_FUZZ)
  ox_test(test_e2e_cache_faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_e2e_cache_faults.cpp
    LIBS ox_pgtest ns_fixture
    LABELS db ns
    RUNS_LOADER)
endif()

# The loader's promise under faults: kills at pinned moments, the server
# restarted or stopped, the data-file directory full or read-only.
ox_test(test_e2e_faults
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_e2e_faults.cpp
  LIBS ox_pgtest
  LABELS db
  RUNS_LOADER)
