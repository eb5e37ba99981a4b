# The input source: LIF reader, intake and disposal, and the intake when
# memory runs short.
ox_test(test_isi
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_lif_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_isi_intake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_isi_takers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_isi_recovery.cpp
  LIBS ox_isi
  INTERNALS ox_isi)
ox_test(test_isi_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_isi_memory.cpp
  LIBS ox_isi ox_alloc_fault
  INTERNALS ox_isi)
