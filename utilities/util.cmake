# Utilities: logger with catalogue, named blocks, buffers, heap hash table,
# string, file and time helpers, the out-of-memory event count, test hooks.
ox_module(util
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/em_buffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/eh_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oom_guard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zef_catalogue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zef_named.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zef_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zef_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zef_string.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zef_test_hook.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zef_time.cpp
  DEPS Threads::Threads)
