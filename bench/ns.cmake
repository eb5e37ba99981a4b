# Notifications pushed to the bridge double through libqj_msg64, and the same
# operation made with omniORB's stubs directly, in one benchmark.
if(NOT OX_FUZZ AND TARGET ns_fixture)
  ox_bench(bench_ns SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_ns.cpp
           LIBS qj_msg64 qj_msg64_idl ns_fixture PkgConfig::OMNIORB)
endif()
