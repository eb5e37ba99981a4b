# Tests of libqj_msg64 against a real omniNames and the bridge double
# (tests/bridge), through the notification fixture (tests/support).
if(NOT OX_FUZZ)
  ox_test(test_ns SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ns.cpp
          LIBS qj_msg64 ns_fixture ${CMAKE_DL_LIBS} LABELS ns)
  target_compile_definitions(test_ns PRIVATE NS_LIBRARY_PATH="$<TARGET_FILE:qj_msg64>")

  # The library's header is plain C too: a C program builds against it and links.
  add_executable(test_ns_c_header ${CMAKE_CURRENT_LIST_DIR}/ns_client_c.c)
  set_target_properties(test_ns_c_header PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(test_ns_c_header PRIVATE -Werror -pedantic)
  target_link_libraries(test_ns_c_header PRIVATE qj_msg64)
  add_test(NAME NsCHeader.BuildsAndLinksAsC COMMAND test_ns_c_header)
  set_tests_properties(NsCHeader.BuildsAndLinksAsC PROPERTIES LABELS ns)
endif()
