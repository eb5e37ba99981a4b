# Test support for every suite that needs the database: a fresh database per
# suite from the kit in db/ (tests/support/pg_test.h).
if(NOT OX_FUZZ)
  find_package(GTest REQUIRED)
  find_package(PostgreSQL REQUIRED)
  add_library(ox_pgtest STATIC ${CMAKE_CURRENT_LIST_DIR}/support/pg_test.cpp)
  target_include_directories(ox_pgtest PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
  target_link_libraries(ox_pgtest PUBLIC PostgreSQL::PostgreSQL GTest::gtest)
  target_compile_definitions(ox_pgtest PRIVATE OX_SOURCE_DIR="${OX_ROOT}")
endif()

ox_test(test_zefdb_dialect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_zefdb_dialect.cpp
  LIBS ox_zefdb)
ox_test(test_zefdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_zefdb.cpp
  LIBS ox_zefdb ox_pgtest
  LABELS db)
ox_test(test_ldr_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ldr_settings.cpp
  LIBS ox_lc ox_pgtest
  LABELS db)
