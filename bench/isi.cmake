# The LIF reader over a generated file of about 100 MB.
ox_bench(bench_lif_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_lif_reader.cpp
  LIBS ox_isi)
