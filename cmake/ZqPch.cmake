# Precompiled headers (ZQ_PCH): the third-party headers that most of the kit's files include
# (JSON, spdlog with fmt, GoogleTest/GoogleMock, <regex>, the standard library's containers) are
# parsed once per build tree and family of compile flags, not once in every file or unity batch.
# A precompiled header is only good for the flags it was made with, so there is one per family,
# each made by a target of its own that compiles nothing else:
#   lib     the library modules and the tool's commands (position-independent code, the build's
#           optimisation level): zq_pch_lib;
#   fuzzed  in a ZQ_FUZZ tree, the modules that the fuzz targets link (the same with libFuzzer's
#           coverage instrumentation): zq_pch_fuzzed;
#   test    the test programs (position-independent executables, not optimised): zq_pch_test;
#   unoptimised  the modules and the tool's commands in ZQ_UNOPTIMISED (as lib, without
#           optimisation): zq_pch_unoptimised.
# The makers carry only the compile definitions every user has (spdlog's and GoogleTest's); a
# user may define more, which the precompiled headers do not look at. -Winvalid-pch reports a
# precompiled header the compiler will not take (GCC then parses the headers again, silently),
# so with ZQ_WERROR a drift of the flags fails the build instead of slowing it down.
# Every file still includes what it uses: a build with -DZQ_PCH=OFF must compile as well.
option(ZQ_PCH "Precompile the widely used third-party headers (one header per family of compile flags)" ON)

set(ZQ_PCH_LIB_HEADERS
  <nlohmann/json.hpp> <spdlog/logger.h>
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <deque> <filesystem>
  <functional> <limits> <map> <memory> <mutex> <optional> <random> <set> <span> <sstream>
  <stdexcept> <string> <string_view> <system_error> <unordered_map> <utility> <variant> <vector>)
set(ZQ_PCH_TEST_HEADERS ${ZQ_PCH_LIB_HEADERS}
  <gtest/gtest.h> <gmock/gmock.h> <regex> <condition_variable> <fstream> <thread>)

# zq_use_pch(TARGET lib|fuzzed|test|unoptimised): TARGET compiles with its family's precompiled header.
function(zq_use_pch target family)
  if(NOT ZQ_PCH)
    return()
  endif()
  set(maker zq_pch_${family})
  if(NOT TARGET ${maker})
    set(src ${PROJECT_BINARY_DIR}/zq_pch/${family}.cpp)
    if(NOT EXISTS ${src})
      if(family STREQUAL "test")
        file(WRITE ${src} "int main() { return 0; }\n")
      else()
        file(WRITE ${src} "// The ${family} family's precompiled header is made beside this empty file.\n")
      endif()
    endif()
    if(family STREQUAL "test")
      # An executable, so it compiles as the test programs do (-fPIE, not -fPIC).
      add_executable(${maker} EXCLUDE_FROM_ALL ${src})
      target_link_libraries(${maker} PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json spdlog::spdlog)
      target_compile_options(${maker} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
      target_precompile_headers(${maker} PRIVATE ${ZQ_PCH_TEST_HEADERS})
    else()
      add_library(${maker} OBJECT EXCLUDE_FROM_ALL ${src})
      target_link_libraries(${maker} PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog)
      if(family STREQUAL "fuzzed")
        target_compile_options(${maker} PRIVATE ${ZQ_FUZZ_FLAGS})
      elseif(family STREQUAL "unoptimised")
        target_compile_options(${maker} PRIVATE -O0)
      endif()
      target_precompile_headers(${maker} PRIVATE ${ZQ_PCH_LIB_HEADERS})
    endif()
    target_compile_features(${maker} PRIVATE cxx_std_20)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${maker})
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()
