# zq_module(NAME [NO_UNITY] [NO_PCH] SUBDIRS <folders...> DEPS <modules...> LIBS <libraries...>
#           TEST_DEPS <modules...> TEST_LIBS <libs...>)
#
# One library module per folder zqecg/NAME: every .cpp there except *_test.cpp goes into the
# static library zqecg_NAME; every *_test.cpp goes into the test program zqecg_NAME_tests.
# A layer that is big enough to want folders of its own names them in SUBDIRS: their files join
# the same library and test program, and their headers install under zqecg/NAME/<folder>.
# DEPS are other modules (linked PUBLIC), LIBS outside libraries. Tests may use more modules
# (TEST_DEPS), e.g. the simulator for realistic input. Test programs find the reference records
# and scratch directories through tests/support/TestSupport.h; their main (tests/support/
# TestMain.cpp) points the per-user directories into a temporary directory of the process.
# With ZQ_UNITY_BUILD the library and its test program compile as unity files of
# ZQ_UNITY_BATCH sources each (in the order of their paths), so the headers and templates those
# files share are compiled once per batch, not once per file, and a change to one file
# recompiles its batch, not its whole module: names at file scope, in anonymous namespaces too,
# must then be unique in the module (batches follow the files, so a new file moves the
# boundaries). NO_UNITY keeps a library's files apart (its tests still compile in batches).
# The library compiles with a precompiled header of the lib or fuzzed family (cmake/ZqPch.cmake),
# unless NO_PCH (the engines and the clinical layer, which include none of its headers); the test
# program always with the test family's. In a ZQ_FUZZ tree the modules that the fuzz targets link
# get libFuzzer's coverage instrumentation (zq_fuzz_instrument), the others do not.
function(zq_module NAME)
  cmake_parse_arguments(ZM "NO_UNITY;NO_PCH" "" "SUBDIRS;DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  set(all_headers ${headers})
  foreach(sub IN LISTS ZM_SUBDIRS)
    file(GLOB sub_cpp CONFIGURE_DEPENDS ${dir}/${sub}/*.cpp)
    file(GLOB sub_headers CONFIGURE_DEPENDS ${dir}/${sub}/*.h)
    list(APPEND all_cpp ${sub_cpp})
    list(APPEND all_headers ${sub_headers})
    install(FILES ${sub_headers} DESTINATION include/zqecg/${NAME}/${sub})
  endforeach()
  set(srcs "")
  set(tests "")
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  set(target zqecg_${NAME})
  set(deps "")
  foreach(d IN LISTS ZM_DEPS)
    list(APPEND deps zqecg_${d})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs} ${all_headers})
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
    target_link_libraries(${target} PUBLIC ${deps} ${ZM_LIBS})
    target_compile_features(${target} PUBLIC cxx_std_20)
    if(ZQ_UNITY_BUILD AND NOT ZM_NO_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZQ_UNITY_BATCH})
    endif()
    # Its precompiled header is chosen once the fuzz targets have said what they link
    # (zq_module_pchs).
    set_property(TARGET ${target} PROPERTY ZQ_NO_PCH ${ZM_NO_PCH})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
    target_link_libraries(${target} INTERFACE ${deps} ${ZM_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZQ_MODULE_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY ZQ_MODULE_HEADERS_${NAME} ${headers})
  install(FILES ${headers} DESTINATION include/zqecg/${NAME})

  if(ZQ_BUILD_TESTS AND tests)
    set(test_deps "")
    foreach(d IN LISTS ZM_TEST_DEPS)
      list(APPEND test_deps zqecg_${d})
    endforeach()
    if(NOT TARGET zq_test_main)
      # Every test program's main: keeps the tests off the user's own directories.
      add_library(zq_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
      target_link_libraries(zq_test_main PUBLIC GTest::gtest)
      target_compile_features(zq_test_main PUBLIC cxx_std_20)
    endif()
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${test_deps} ${ZM_TEST_LIBS}
      GTest::gtest GTest::gmock zq_test_main)
    # The test code itself is not optimised (the library under test keeps the build's level):
    # it compiles in about half the time, which keeps CI short.
    target_compile_options(${target}_tests PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
    if(ZQ_UNITY_BUILD)
      # Batches of test files: what GoogleTest/GoogleMock and JSON instantiate is compiled once
      # per batch.
      set_target_properties(${target}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZQ_UNITY_BATCH})
    endif()
    zq_use_pch(${target}_tests test)
    target_compile_definitions(${target}_tests PRIVATE
      ZQ_SHARED_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/data"
      ZQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Value-parametrised cases are named by their instantiation's name generator; without
    # NO_PRETTY_VALUES CTest would append the printed parameter (for a struct: its raw bytes,
    # which change with every build) to a name that has no numeric index.
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES LABELS ${NAME})
  endif()
endfunction()

# zq_check_module_includes(MODULES <modules, lowest first> ENGINES <engine modules>)
#
# Checks on every build that each module includes only the modules before it in MODULES and that
# the engines include nothing of the platform (tests/module_includes_check.cmake). Every module
# library waits for the check, so a wrong-way include fails the build before anything compiles.
function(zq_check_module_includes)
  cmake_parse_arguments(ZC "" "" "MODULES;ENGINES" ${ARGN})
  set(files "")
  foreach(m IN LISTS ZC_MODULES)
    file(GLOB_RECURSE module_files CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/zqecg/${m}/*.h ${PROJECT_SOURCE_DIR}/zqecg/${m}/*.cpp)
    list(FILTER module_files EXCLUDE REGEX "_test\\.cpp$")
    list(APPEND files ${module_files})
  endforeach()
  list(JOIN ZC_MODULES "," modules)
  list(JOIN ZC_ENGINES "," engines)
  set(script ${PROJECT_SOURCE_DIR}/tests/module_includes_check.cmake)
  set(stamp ${PROJECT_BINARY_DIR}/module_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DMODULES=${modules}
      -DENGINES=${engines} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Checking that the modules include only the modules below them"
    VERBATIM)
  add_custom_target(zq_module_includes ALL DEPENDS ${stamp})
  foreach(m IN LISTS ZC_MODULES)
    add_dependencies(zqecg_${m} zq_module_includes)
  endforeach()
endfunction()

# zq_fuzz_instrument(<targets>): libFuzzer's coverage instrumentation (ZQ_FUZZ_FLAGS) for every
# module these targets link, directly or not. Only those modules: the others' code never runs in
# a fuzz target, and instrumenting it (the web module's Beast code above all) only slows the
# sanitizer tree's build.
function(zq_fuzz_instrument)
  get_property(modules GLOBAL PROPERTY ZQ_MODULE_TARGETS)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(t IN_LIST modules)
        target_compile_options(${t} PRIVATE ${ZQ_FUZZ_FLAGS})
        set_property(TARGET ${t} PROPERTY ZQ_FUZZED ON)
      endif()
    endif()
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
endfunction()

# zq_module_pchs(): every module library gets its family's precompiled header: lib, or fuzzed
# for the modules with the coverage instrumentation (NO_PCH: none); the modules named in
# ZQ_UNOPTIMISED compile with -O0 (and the unoptimised family's header). Called once all
# targets exist.
function(zq_module_pchs)
  get_property(modules GLOBAL PROPERTY ZQ_MODULE_TARGETS)
  foreach(t IN LISTS modules)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(no_pch ${t} ZQ_NO_PCH)
    get_target_property(fuzzed ${t} ZQ_FUZZED)
    string(REGEX REPLACE "^zqecg_" "" name ${t})
    if(name IN_LIST ZQ_UNOPTIMISED)
      target_compile_options(${t} PRIVATE -O0)
      if(NOT no_pch AND NOT fuzzed)
        zq_use_pch(${t} unoptimised)
      endif()
    elseif(no_pch)
      continue()
    elseif(fuzzed)
      zq_use_pch(${t} fuzzed)
    else()
      zq_use_pch(${t} lib)
    endif()
  endforeach()
endfunction()
