# The clinical layer through the tool: eval-qrs --beats clinical on MIT-BIH record 100 (the
# table gains the coverage column; the engine's own output stays as it was) and train-classifier's
# refusals, record --beats clinical. Records as in cli_data_test.cmake: skipped without them unless
# ZQ_REQUIRE_DATA=1.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# record --simulate --beats clinical (no records needed): the burden line after the summary, and
# the same recording as without it.
file(REMOVE_RECURSE ${WORK}/home ${WORK}/home2)
execute_process(COMMAND ${ZQ} record --simulate --scenario stand:40 --name c --home ${WORK}/home --beats clinical
  OUTPUT_VARIABLE rec RESULT_VARIABLE rc ERROR_VARIABLE err)
execute_process(COMMAND ${ZQ} record --simulate --scenario stand:40 --name c --home ${WORK}/home2
  OUTPUT_VARIABLE rec2 RESULT_VARIABLE rc2)
file(SHA256 ${WORK}/home/Documents/c.bin f1)
file(SHA256 ${WORK}/home2/Documents/c.bin f2)
if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT f1 STREQUAL f2
   OR NOT rec MATCHES "\nclinical burden\tVEB [0-9]+[.][0-9][0-9] %\tSVEB [0-9.]+ %\tbeats [0-9]+\tV [0-9]+\tS [0-9]+\tcoverage [0-9.]+ %\n$"
   OR rec2 MATCHES "clinical burden")
  message(FATAL_ERROR "record --beats clinical (${rc} ${rc2}): ${rec} ${err}")
endif()

# A wearer whose heart rate rises with exercise and falls again has no premature supraventricular
# beats: the long-term rhythm follows the sinus rate, so the beats of a run are not called S (44 %
# and 59 % of the beats were while the long-term mean lagged the rate for minutes; now 1-3 %, the
# first beats of a steep rise).
foreach(scenario "stand:60,walk:120@100,run:60@185,lie:60" "stand:120,run:300@185,stand:300")
  execute_process(COMMAND ${ZQ} simulate --scenario ${scenario} --seed 3 -o ${WORK}/exercise.bin
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  execute_process(COMMAND ${ZQ} analyze ${WORK}/exercise.bin --beats clinical
    OUTPUT_QUIET RESULT_VARIABLE rc2 ERROR_VARIABLE err2)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT err2 MATCHES "\nclinical burden\tVEB [0-9.]+ %\tSVEB ([0-9]+)[.]([0-9]+) %")
    message(FATAL_ERROR "exercise ${scenario} (${rc} ${rc2}): ${err} ${err2}")
  endif()
  if(CMAKE_MATCH_1 GREATER_EQUAL 5)
    message(FATAL_ERROR "exercise ${scenario}: SVEB burden ${CMAKE_MATCH_1}.${CMAKE_MATCH_2} %, no premature beat simulated")
  endif()
endforeach()

if(DEFINED ENV{ZQ_DATA_DIR} AND NOT "$ENV{ZQ_DATA_DIR}" STREQUAL "")
  set(DATA "$ENV{ZQ_DATA_DIR}")
endif()
if(NOT IS_DIRECTORY "${DATA}/mitdb")
  if("$ENV{ZQ_REQUIRE_DATA}" STREQUAL "1")
    message(FATAL_ERROR "MIT-BIH records not found in '${DATA}' and ZQ_REQUIRE_DATA=1; set ZQ_DATA_DIR, see README")
  endif()
  message("ZQ_TEST_SKIPPED: MIT-BIH records not found; set ZQ_DATA_DIR, see README")
  return()
endif()
file(MAKE_DIRECTORY ${WORK})

function(expect_error what pattern)
  execute_process(COMMAND ${ZQ} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: zqecg ${ARGN} exited ${rc}: ${err}")
  endif()
endfunction()

execute_process(COMMAND ${ZQ} eval-qrs ${DATA}/mitdb/100 --format tsv OUTPUT_VARIABLE engine RESULT_VARIABLE rc)
execute_process(COMMAND ${ZQ} eval-qrs ${DATA}/mitdb/100 --format tsv --beats engine OUTPUT_VARIABLE engine2)
if(NOT rc EQUAL 0 OR NOT engine STREQUAL engine2 OR engine MATCHES "Cov%")
  message(FATAL_ERROR "eval-qrs --beats engine is not the default output: ${engine} / ${engine2}")
endif()
execute_process(COMMAND ${ZQ} eval-qrs ${DATA}/mitdb/100 --format tsv --beats clinical --annotations-dir ${WORK}
  OUTPUT_VARIABLE clinical RESULT_VARIABLE rc ERROR_VARIABLE err)
# record, TP, FN, FP, Se, +P, five class figures, coverage.
if(NOT rc EQUAL 0 OR NOT clinical MATCHES "\tSVEB_\\+P%\tCov%\n100\t[0-9]+\t[0-9]+\t[0-9]+\t[0-9.]+\t[0-9.]+(\t[-0-9.]+)+\t[0-9]+[.][0-9][0-9]\ntotal\t")
  message(FATAL_ERROR "eval-qrs --beats clinical (${rc}): ${clinical} ${err}")
endif()
if(NOT EXISTS ${WORK}/100.zqrs)
  message(FATAL_ERROR "eval-qrs --beats clinical wrote no annotations")
endif()
expect_error("unknown beats" "--beats" eval-qrs ${DATA}/mitdb/100 --beats both)

file(WRITE ${WORK}/bad.list "../100\n")
expect_error("record with a path" "not a record name: ../100" train-classifier ${WORK}/bad.list -o ${WORK}/m.inc)
file(WRITE ${WORK}/empty.list "# nothing\n")
expect_error("empty list" "no records" train-classifier ${WORK}/empty.list -o ${WORK}/m.inc)
expect_error("missing list" "cannot be read" train-classifier ${WORK}/none.list -o ${WORK}/m.inc)
expect_error("no output" "--output" train-classifier ${WORK}/empty.list)
expect_error("output and cross-validation" "excludes" train-classifier ${WORK}/empty.list -o ${WORK}/m.inc --cross-validate)
if(EXISTS ${WORK}/m.inc)
  message(FATAL_ERROR "a refused train-classifier wrote its output")
endif()

# analyze --beats clinical: the same results, and the clinical lines in the summary.
execute_process(COMMAND ${ZQ} import-wfdb ${DATA}/mitdb/119 -o ${WORK}/119.bin RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "import-wfdb 119: ${err}")
endif()
execute_process(COMMAND ${ZQ} analyze ${WORK}/119.bin -o ${WORK}/plain.jsonl OUTPUT_VARIABLE plain RESULT_VARIABLE rc1)
execute_process(COMMAND ${ZQ} analyze ${WORK}/119.bin --beats clinical -o ${WORK}/clinical.jsonl
  OUTPUT_VARIABLE summary RESULT_VARIABLE rc2 ERROR_VARIABLE err)
file(SHA256 ${WORK}/plain.jsonl h1)
file(SHA256 ${WORK}/clinical.jsonl h2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT h1 STREQUAL h2)
  message(FATAL_ERROR "analyze --beats clinical changed the results (${rc1} ${rc2}): ${err}")
endif()
# Record 119: about 444 ventricular beats in 1987.
if(NOT summary MATCHES "clinical beats\t19[0-9][0-9]\tN 1[0-9][0-9][0-9]\tS [0-9]+\tV 4[0-9][0-9]\t"
   OR NOT summary MATCHES "clinical burden\tVEB 2[0-9][.][0-9][0-9] %\tSVEB [0-9.]+ %\n"
   OR NOT summary MATCHES "clinical quality\tcoverage [0-9.]+ %\tgood [0-9]+ s\tnoisy [0-9]+ s\tunreadable [0-9]+ s\n")
  message(FATAL_ERROR "analyze --beats clinical summary: ${summary}")
endif()
string(REPLACE "\n" ";" plain_lines "${plain}")
foreach(line IN LISTS plain_lines)
  string(FIND "${summary}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "analyze --beats clinical lost the summary line '${line}'")
  endif()
endforeach()
