# The NC engine's access to the shared segment: the NC area, its overflow
# flag, size limits and the lock handling of the wrappers.
ox_test(test_htmem
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_htmem.cpp
  LIBS ox_htmem ox_shm ox_util)
