# Input source: the LIF reader, the input directory intake, lock links.
ox_module(isi
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lif_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/isi_intake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/isi_lock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/isi_owner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/isi_recovery.cpp
  DEPS ox_util)
