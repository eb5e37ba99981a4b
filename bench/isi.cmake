ox_bench(bench_lif_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_lif_reader.cpp
  LIBS ox_isi)
