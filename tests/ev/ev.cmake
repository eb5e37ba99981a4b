# Load events end to end: ox_loader with an event channel against a real
# omniNames, the bridge double and the suite's database; the event and alarm
# channels' steps on a hand-built loader context.
if(NOT OX_FUZZ)
  ox_test(test_ev_load
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ev_load.cpp
    LIBS ox_pgtest ns_fixture
    LABELS db ns
    RUNS_LOADER)
  # Its loaders each build a shared segment whose identity differs only in the
  # run's process id, and the segment key (a weighted byte sum of the identity)
  # can be the same for two such ids: the runs take turns.
  ox_test(test_al_load
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_al_load.cpp
    LIBS ox_pgtest ns_fixture
    LABELS db ns
    RESOURCE_LOCK loader_segment
    RUNS_LOADER)
  ox_test(test_ev_channel
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ev_channel.cpp
    LIBS ox_core ox_ev ox_pgtest ns_fixture ox_alloc_fault
    LABELS db ns)
  ox_test(test_al_channel
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_al_channel.cpp
    LIBS ox_core ox_ev ox_pgtest ns_fixture ox_alloc_fault
    LABELS db ns)
  ox_test(test_al_engine_send
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_al_engine_send.cpp
    LIBS ox_ev ox_al ox_rows ox_expr ox_htmem ox_shm ox_pgtest ns_fixture
    INTERNALS ox_al
    LABELS db ns)
endif()
