# Shared segment with its reader/writer lock, chunk allocator and hash table.
ox_module(shm SOURCES ${CMAKE_CURRENT_LIST_DIR}/zef_shm.cpp ${CMAKE_CURRENT_LIST_DIR}/sh_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zef_ht.cpp DEPS ox_util)
