# The expression engine: compiling and evaluating.
ox_test(test_expr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_expr_compile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_expr_eval.cpp
  LIBS ox_expr
  INTERNALS ox_expr)
