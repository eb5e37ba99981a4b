# Column-expression evaluation side by side with muParser (used only here),
# and the cost of a cache hit.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MUPARSER REQUIRED IMPORTED_TARGET muparser)
ox_bench(bench_expr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_expr.cpp
  LIBS ox_expr PkgConfig::MUPARSER
  INTERNALS ox_expr)
