# Shared hash table lookups, reader scaling, and segment allocation.
ox_bench(bench_shm SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_shm.cpp LIBS ox_shm ox_util)
