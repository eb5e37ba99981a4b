# The utilities: buffers, hash table, logger and its catalogue, file and
# string helpers; the catalogue lint over every logged key.
ox_test(test_util
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_em_buffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_eh_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_log_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_catalogue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_zef_helpers.cpp
  LIBS ox_util
  INTERNALS ox_util)
ox_test(test_catalogue_lint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_catalogue_lint.cpp
  LIBS ox_util
  INTERNALS ox_util)
