# Load events: per-file statistics under the event keys, the data-loaded
# events, the event channel on the messaging bridge (through libqj_msg64).
if(NOT OX_FUZZ)
  ox_module(ev
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/ldstat.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ldevent_format.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ld_channel.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ldevent_send.cpp
    DEPS qj_msg64 ox_rows ox_lc ox_expr ox_zefdb ox_htmem ox_util)
endif()
