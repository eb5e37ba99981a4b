# Build helpers shared by every module fragment.
#
#   ox_module(<name> SOURCES <files...> [DEPS <targets or libs...>])
#       a static library ox_<name>; the loader links every module. Headers
#       beside the fragment are the module's own: other modules see only
#       include/ (and what DEPS export).
#   ox_test(<name> SOURCES <files...> [LIBS <targets...>] [INTERNALS <modules...>]
#           [LABELS <labels...>] [RESOURCE_LOCK <lock>] [RUNS_LOADER])
#       a GoogleTest executable registered with CTest; INTERNALS lets the tests
#       of a module include that module's own headers; RUNS_LOADER builds the
#       ox_loader program first and names it in OX_LOADER_BIN.
#   ox_bench(<name> SOURCES <files...> [LIBS <targets...>])
#       a Google Benchmark executable (Release tree only).
#   ox_fuzz(<name> SOURCES <files...> [LIBS <targets...>])
#       a libFuzzer target (fuzz tree only); seeds in tests/fuzz/corpus/<name>/.

get_filename_component(OX_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
include_directories(${OX_ROOT}/include)
find_package(Threads REQUIRED)

# The fragments of a top-level folder: <folder>/<module>.cmake for a module that
# is one file pair or a few, <folder>/<module>/<module>.cmake for a module folder.
function(ox_include_fragments)
  file(GLOB frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake
                                    ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cmake)
  list(SORT frags)
  foreach(f ${frags})
    include(${f})
  endforeach()
endfunction()

function(ox_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ox_${name} STATIC ${M_SOURCES})
  target_include_directories(ox_${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  set_target_properties(ox_${name} PROPERTIES OX_PRIVATE_DIR ${CMAKE_CURRENT_LIST_DIR})
  if(M_DEPS)
    target_link_libraries(ox_${name} PUBLIC ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY OX_MODULES ox_${name})
endfunction()

function(ox_test name)
  if(OX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "RUNS_LOADER" "" "SOURCES;LIBS;INTERNALS;LABELS;RESOURCE_LOCK" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${OX_ROOT}/tests/support)
  foreach(m ${T_INTERNALS})
    get_target_property(dir ${m} OX_PRIVATE_DIR)
    target_include_directories(${name} PRIVATE ${dir})
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE OX_SOURCE_DIR="${OX_ROOT}" OX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_RUNS_LOADER)
    # the program is defined after the tests; both resolve at generation
    target_compile_definitions(${name} PRIVATE OX_LOADER_BIN="$<TARGET_FILE:ox_loader>")
    add_dependencies(${name} ox_loader)
  endif()
  include(GoogleTest)
  # Tests find the tree through their compile definitions; the environment
  # carries the source directory for the helpers that spawn processes.
  set(props ENVIRONMENT "OX_SOURCE_DIR=${OX_ROOT}")
  # Tests holding one lock never run at the same time.
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(ox_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;INTERNALS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${OX_ROOT}/tests/support)
  foreach(m ${B_INTERNALS})
    get_target_property(dir ${m} OX_PRIVATE_DIR)
    target_include_directories(${name} PRIVATE ${dir})
  endforeach()
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE OX_SOURCE_DIR="${OX_ROOT}" OX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_RUNS_LOADER)
    # the program is defined after the tests; both resolve at generation
    target_compile_definitions(${name} PRIVATE OX_LOADER_BIN="$<TARGET_FILE:ox_loader>")
    add_dependencies(${name} ox_loader)
  endif()
endfunction()

function(ox_fuzz name)
  if(NOT OX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY OX_FUZZERS ${name})
endfunction()

# ox_loader links every module and, when built, the notification library. No
# link group: each module names the modules it calls in DEPS, so a call against
# the layering (a cycle) fails to link instead of being hidden.
function(ox_add_loader_executable)
  if(OX_FUZZ)
    return()
  endif()
  get_property(mods GLOBAL PROPERTY OX_MODULES)
  add_executable(ox_loader ${OX_ROOT}/common/map/ox_loader_main.cpp)
  target_link_libraries(ox_loader PRIVATE ${mods} Threads::Threads)
  if(TARGET qj_msg64)
    target_link_libraries(ox_loader PRIVATE qj_msg64)
  endif()
endfunction()
