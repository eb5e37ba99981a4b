# Load events and alarm notifications: per-file statistics under the event keys,
# the data-loaded events, the alarm notifications, the event and alarm channels
# on the messaging bridge (through libqj_msg64) and the deferred-queue senders.
if(NOT OX_FUZZ)
  ox_module(ev
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/ldstat.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ldevent_format.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ld_channel.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ldevent_send.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ev_push.cpp
      ${CMAKE_CURRENT_LIST_DIR}/al_channel.cpp
      ${CMAKE_CURRENT_LIST_DIR}/al_event_format.cpp
      ${CMAKE_CURRENT_LIST_DIR}/al_event_send.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ev_queue_senders.cpp
    DEPS qj_msg64 ox_al ox_lqm ox_rows ox_lc ox_expr ox_zefdb ox_htmem ox_util)
endif()
