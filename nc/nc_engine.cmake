# The NC engine's context (nc_init, nc_tidy, nc_reinit, nc_reinit_search).
ox_module(nc SOURCES ${CMAKE_CURRENT_LIST_DIR}/nc_engine.cpp DEPS ox_htmem ox_lc ox_util)
