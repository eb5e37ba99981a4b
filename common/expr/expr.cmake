# Expression engine: compiler, cache and evaluator of the expression language.
ox_module(expr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/expr_keywords.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expr_tokenizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expr_compiler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expr_numbers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expr_evaluator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expr_functions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expr_workspace.cpp
  DEPS ox_util)
