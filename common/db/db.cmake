# Database layer over libpq and its dialect adapter.
find_package(PostgreSQL REQUIRED)
ox_module(zefdb
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/zefdb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zefdb_dialect.cpp
  DEPS ox_util PostgreSQL::PostgreSQL)
