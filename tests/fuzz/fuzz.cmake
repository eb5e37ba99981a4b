# The libFuzzer targets (fuzz tree only), seeds in corpus/<name>/: the LIF
# reader and the expression engine.
ox_fuzz(fuzz_lif_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lif_reader.cpp
  LIBS ox_isi)
ox_fuzz(fuzz_expr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_expr.cpp
  LIBS ox_expr)
