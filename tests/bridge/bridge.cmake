# The bridge double: a CORBA server of our own built from the same IDL as the
# notification library, run as a separate process so that every call is
# marshalled.
if(NOT OX_FUZZ)
  add_executable(ns_bridge_double ${CMAKE_CURRENT_LIST_DIR}/bridge_double.cpp)
  target_link_libraries(ns_bridge_double PRIVATE qj_msg64_idl PkgConfig::OMNIORB Threads::Threads)
endif()
