# The bulk output against the real server.
ox_test(test_pdo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pdo.cpp
  LIBS ox_pdo ox_pgtest
  LABELS db)
