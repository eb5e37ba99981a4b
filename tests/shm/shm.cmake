# Shared segment, lock, allocator and shared hash table.
ox_test(test_shm
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_shm_alloc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_shm_segment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_shm_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_shm_concurrent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_shm_corrupt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_shm_writers.cpp
  LIBS ox_htmem ox_shm ox_util)
