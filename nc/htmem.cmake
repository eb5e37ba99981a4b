# The NC engine's access to the shared segment and its overflow flag.
ox_module(htmem SOURCES ${CMAKE_CURRENT_LIST_DIR}/htmem.cpp DEPS ox_shm ox_util)
