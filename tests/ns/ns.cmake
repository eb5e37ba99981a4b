# Tests of libqj_msg64 against a real omniNames and the bridge double, a
# CORBA server of our own built from the same IDL (a separate process, so
# that every call is marshalled).
if(NOT OX_FUZZ)
  find_program(OMNINAMES_EXECUTABLE omniNames PATHS /usr/bin /usr/sbin REQUIRED)

  add_executable(ns_bridge_double ${CMAKE_CURRENT_LIST_DIR}/../bridge/bridge_double.cpp)
  target_link_libraries(ns_bridge_double PRIVATE qj_msg64_idl PkgConfig::OMNIORB Threads::Threads)

  add_library(ns_fixture STATIC
    ${CMAKE_CURRENT_LIST_DIR}/../support/ns_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../support/ns_json.cpp)
  target_include_directories(ns_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../support)
  target_compile_definitions(ns_fixture PRIVATE
    NS_BRIDGE_DOUBLE="$<TARGET_FILE:ns_bridge_double>"
    NS_OMNINAMES="${OMNINAMES_EXECUTABLE}")
  add_dependencies(ns_fixture ns_bridge_double)

  ox_test(test_ns SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ns.cpp
          LIBS qj_msg64 ns_fixture ${CMAKE_DL_LIBS} LABELS ns)
endif()
