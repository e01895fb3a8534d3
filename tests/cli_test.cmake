# The zqecg tool end to end: simulate a session, decode it, analyse it, export it.
function(run_zq out_var)
  execute_process(COMMAND ${ZQ} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zqecg ${ARGN} failed (${rc}): ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${out_var}_err "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run_zq(sim simulate --scenario stand:20,walk:40@110 --turn-every 20 --seed 7 -o ${WORK}/s.bin --truth ${WORK}/s.json)
file(SIZE ${WORK}/s.bin size)
if(NOT size EQUAL 64000)  # 60 s = 1000 frames of 64 bytes
  message(FATAL_ERROR "record file has ${size} bytes")
endif()
file(READ ${WORK}/s.json truth)
string(JSON steps GET "${truth}" steps)
if(steps LESS 60 OR steps GREATER 85)
  message(FATAL_ERROR "truth steps ${steps}")
endif()

run_zq(frames frames ${WORK}/s.bin)
string(REGEX MATCHALL "[^\n]+" lines "${frames}")
list(LENGTH lines n)
if(NOT n EQUAL 187)  # a header and 995 frames taken: 3 blocks per 16 frames
  message(FATAL_ERROR "frames printed ${n} lines")
endif()
list(GET lines 0 header)
if(NOT header STREQUAL "block\tlowest\thighest\tbattery")
  message(FATAL_ERROR "frames header: ${header}")
endif()
list(GET lines 1 first)
if(NOT first MATCHES "^1\t-?[0-9]+\t-?[0-9]+\t100$")
  message(FATAL_ERROR "unexpected first block line: ${first}")
endif()

run_zq(csv analyze ${WORK}/s.bin --format csv --truth ${WORK}/s.json)
string(REGEX MATCHALL "[^\n]+" rows "${csv}")
list(GET rows 0 header)
if(NOT header STREQUAL "recordTime,mets,heartRate,stepFrequence,totalStep,motionState,rhythm,rrInterval,battery,turnCount,totalEnergy,fileTime")
  message(FATAL_ERROR "csv header: ${header}")
endif()
# Each row says where in the file its result comes from (recordTime is 0: no recording runs).
list(GET rows 1 row1)
list(GET rows -1 rowLast)
if(NOT row1 MATCHES "^0,.*,[0-9]+\\.[0-9][0-9]$" OR NOT rowLast MATCHES "^0,.*,59\\.[0-9][0-9]$")
  message(FATAL_ERROR "csv rows lack the file time: ${row1} ... ${rowLast}")
endif()
if(NOT csv_err MATCHES "truth steps\t[0-9]+ counted\t[0-9]+ true")
  message(FATAL_ERROR "summary lacks the truth comparison: ${csv_err}")
endif()

run_zq(jsonl analyze ${WORK}/s.bin -o ${WORK}/s.jsonl)
file(STRINGS ${WORK}/s.jsonl objects)
list(GET objects 0 firstObject)
list(GET objects 1 secondObject)
string(JSON hr GET "${firstObject}" heartRate)
string(JSON t0 GET "${firstObject}" fileTime)
string(JSON t1 GET "${secondObject}" fileTime)
if(NOT t1 GREATER t0)
  message(FATAL_ERROR "fileTime does not advance: ${t0} then ${t1}")
endif()
if(NOT jsonl MATCHES "duration\t60.00 s")
  message(FATAL_ERROR "summary: ${jsonl}")
endif()

run_zq(edf export ${WORK}/s.bin --edf ${WORK}/s.edf --start "2026-01-02 03:04:05")
if(NOT edf_err MATCHES "60 s, 12000 ECG samples, 3000 motion samples")  # every sample, the tail too
  message(FATAL_ERROR "export: ${edf_err}")
endif()
file(READ ${WORK}/s.edf head LIMIT 8 HEX)
if(NOT head STREQUAL "3020202020202020")  # "0" and seven spaces: the EDF version field
  message(FATAL_ERROR "not an EDF file")
endif()

# The engines alone: one line per MET batch (motion), one per beat (ecg-trace).
run_zq(motion motion ${WORK}/s.bin)
string(REGEX MATCHALL "[^\n]+" batches "${motion}")
list(LENGTH batches nb)
if(NOT nb EQUAL 47)  # a header; 186 blocks of 16 samples, a batch of 64 every fourth block
  message(FATAL_ERROR "motion printed ${nb} lines")
endif()
list(GET batches 0 header)
if(NOT header MATCHES "^lastIndex\ttotalStep\t.*\tmainStepFrequency$")
  message(FATAL_ERROR "motion header: ${header}")
endif()
list(GET batches -1 lastBatch)
if(NOT lastBatch MATCHES "^2943\t([0-9]+)\t[0-9.]+\t[0-9.]+\t[1-4]\t[0-9.]+\t[0-9.]+\t[0-9]+\t-?[0-9]+\t[0-9]+$")
  message(FATAL_ERROR "unexpected motion line: ${lastBatch}")
endif()
if(CMAKE_MATCH_1 LESS 60 OR CMAKE_MATCH_1 GREATER 85)
  message(FATAL_ERROR "motion counted ${CMAKE_MATCH_1} steps, truth ${steps}")
endif()
# One default profile: motion and analyze give the same energy for the same file (motion prints
# micro-kcal, analyze's summary milli-kcal).
if(NOT lastBatch MATCHES "^[^\t]+\t[^\t]+\t[^\t]+\t[^\t]+\t[^\t]+\t[^\t]+\t([0-9]+)\\.([0-9][0-9][0-9][0-9][0-9][0-9])\t")
  message(FATAL_ERROR "motion energy: ${lastBatch}")
endif()
math(EXPR motionMilli "(${CMAKE_MATCH_1}${CMAKE_MATCH_2} + 500) / 1000")
if(NOT jsonl MATCHES "energy\t([0-9]+)\\.([0-9][0-9][0-9]) kcal")
  message(FATAL_ERROR "analyze energy: ${jsonl}")
endif()
math(EXPR analyzeMilli "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
if(NOT motionMilli EQUAL analyzeMilli OR motionMilli LESS 100)
  message(FATAL_ERROR "motion gives ${motionMilli} mkcal, analyze ${analyzeMilli} mkcal: not one default profile")
endif()
run_zq(trace ecg-trace ${WORK}/s.bin)
string(REGEX MATCHALL "[^\n]+" beats "${trace}")
list(POP_FRONT beats header)
if(NOT header STREQUAL "sample\theartRate\trrInterval\tdetectionDelay\trAmplitude\tqrsWidth\tbeatClass\tevent")
  message(FATAL_ERROR "ecg-trace header: ${header}")
endif()
list(LENGTH beats nbeats)
if(nbeats LESS 55 OR nbeats GREATER 110)  # a minute at 64 to 100 beats per minute
  message(FATAL_ERROR "ecg-trace printed ${nbeats} beats")
endif()

# Bad input: a clear error, not a crash.
execute_process(COMMAND ${ZQ} analyze ${WORK}/s.bin --truth ${WORK}/s.bin RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "not valid JSON")
  message(FATAL_ERROR "bad truth file: ${rc} ${err}")
endif()
execute_process(COMMAND ${ZQ} simulate --scenario walk:oops -o ${WORK}/x.bin RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "--scenario")
  message(FATAL_ERROR "bad scenario: ${rc} ${err}")
endif()

# Failures: a clear message, a non-zero exit (1 the command failed, 2 the command line is
# wrong) and no output left behind. Each call is one case: expected exit code, what standard
# error must say, the command line.
function(zq_fails expect_rc regex)
  execute_process(COMMAND ${ZQ} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc OR NOT err MATCHES "${regex}")
    message(FATAL_ERROR "zqecg ${ARGN}: expected exit ${expect_rc} and \"${regex}\", got ${rc}: ${err}")
  endif()
endfunction()
# The same with standard output on a full device.
function(zq_fails_on_full_stdout)
  execute_process(COMMAND ${ZQ} ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE /dev/full ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "cannot write standard output: No space left on device")
    message(FATAL_ERROR "zqecg ${ARGN} > /dev/full: ${rc}: ${err}")
  endif()
endfunction()

# Full devices and a full disk (a file size limit, with SIGXFSZ ignored so that the write
# fails with EFBIG rather than killing the process).
zq_fails(1 "cannot write /dev/full: No space left on device" analyze ${WORK}/s.bin -o /dev/full)
zq_fails(1 "cannot write /dev/full: No space left on device" export ${WORK}/s.bin --edf /dev/full)
zq_fails(1 "cannot write /dev/full: No space left on device" simulate --seconds 10 -o /dev/full)
zq_fails(1 "cannot write /dev/full: No space left on device" simulate --seconds 10 -o ${WORK}/t.bin --truth /dev/full)
zq_fails_on_full_stdout(frames ${WORK}/s.bin)
zq_fails_on_full_stdout(motion ${WORK}/s.bin)
zq_fails_on_full_stdout(ecg-trace ${WORK}/s.bin)
zq_fails_on_full_stdout(analyze ${WORK}/s.bin)
zq_fails_on_full_stdout(analyze ${WORK}/s.bin -o ${WORK}/summary-fails.jsonl)  # the summary goes to stdout
if(EXISTS ${WORK}/t.bin OR EXISTS ${WORK}/summary-fails.jsonl)
  message(FATAL_ERROR "a failed command left its output behind")
endif()

# The limit as a user sets it: SIGXFSZ left at its default, so a command that did not ignore it
# would be killed (exit 153) and leave its temporary files behind.
set(full ${WORK}/full)
file(MAKE_DIRECTORY ${full})
run_zq(long simulate --seconds 600 -o ${WORK}/long.bin)
string(REPEAT "AB" 100000 samples)  # a WFDB record of 100000 format-16 samples at 360 Hz
file(WRITE ${WORK}/w.dat "${samples}")
file(WRITE ${WORK}/w.hea "w 1 360 100000\nw.dat 16 200 16 0\n")
file(WRITE ${WORK}/limited.sh "trap - XFSZ\nulimit -f 16\nexec \"$@\"\n")
foreach(out r.bin r.json r.jsonl r.csv r.edf r.png r.pdf r.svg r.txt)
  file(WRITE ${full}/${out} "old\n")
endforeach()
foreach(cmd
    "simulate;--seconds;60;-o;${full}/r.bin"
    "simulate;--seconds;10;-o;${full}/r2.bin;--truth;${full}/r.json"
    "analyze;${WORK}/long.bin;-o;${full}/r.jsonl"
    "analyze;${WORK}/long.bin;--format;csv;-o;${full}/r.csv"
    "export;${WORK}/long.bin;-o;${full}/r.edf"
    "render;${WORK}/long.bin;--seconds;60;-o;${full}/r.png"
    "render;${WORK}/long.bin;--report;-o;${full}/r.pdf"
    "render;${WORK}/long.bin;--seconds;60;-o;${full}/r.svg"
    "import-wfdb;${WORK}/w;-o;${full}/r.bin"
    "import-wfdb;${WORK}/w;--values;${full}/r.txt")
  execute_process(COMMAND sh ${WORK}/limited.sh ${ZQ} ${cmd} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "cannot write ${full}/|${full}/r[.a-z]*: write error: File too large")
    message(FATAL_ERROR "on a full disk, zqecg ${cmd}: ${rc}: ${err}")
  endif()
endforeach()
file(GLOB left RELATIVE ${full} ${full}/* ${full}/.*)
list(SORT left)
if(NOT left STREQUAL "r.bin;r.csv;r.edf;r.json;r.jsonl;r.pdf;r.png;r.svg;r.txt")
  message(FATAL_ERROR "a full disk left ${left}")
endif()
foreach(out r.bin r.json r.jsonl r.csv r.edf r.png r.pdf r.svg r.txt)
  file(READ ${full}/${out} content)
  if(NOT content STREQUAL "old\n")
    message(FATAL_ERROR "a failed command changed ${out}")
  endif()
endforeach()

# Inputs without a single whole frame: the reader's message, not a full disk's, and no EDF file.
file(WRITE ${WORK}/empty.bin "")
string(REPEAT "x" 63 short)
file(WRITE ${WORK}/short.bin "${short}")
foreach(case "empty.bin;0" "short.bin;63")
  list(GET case 0 name)
  list(GET case 1 bytes)
  zq_fails(1 "${name}: not a record file: no whole frame in ${bytes} bytes" export ${WORK}/${name} -o ${WORK}/noframe.edf)
endforeach()
if(EXISTS ${WORK}/noframe.edf)
  message(FATAL_ERROR "an export without frames left an EDF file")
endif()

# An output that is an input, however it is spelled.
file(MAKE_DIRECTORY ${WORK}/sub)
file(CREATE_LINK ${WORK}/s.bin ${WORK}/link.bin SYMBOLIC)
file(CREATE_LINK ${WORK}/s.bin ${WORK}/hard.bin)
foreach(out s.bin sub/../s.bin link.bin hard.bin)
  zq_fails(1 "is an input of this command" analyze ${WORK}/s.bin -o ${WORK}/${out})
endforeach()
zq_fails(1 "is an input of this command" export ${WORK}/s.bin --edf ${WORK}/link.bin)
zq_fails(1 "is an input of this command" analyze ${WORK}/s.bin --truth ${WORK}/s.json -o ${WORK}/s.json)
zq_fails(1 "--output and --truth name the same file" simulate -o ${WORK}/u.bin --truth ${WORK}/sub/../u.bin)
execute_process(COMMAND sh -c "exec \"$0\" frames \"$1\" >> \"$1\"" ${ZQ} ${WORK}/hard.bin
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "standard output is an input of this command")
  message(FATAL_ERROR "frames appending to its own input: ${rc}: ${err}")
endif()
file(SIZE ${WORK}/s.bin size)
if(NOT size EQUAL 64000 OR EXISTS ${WORK}/u.bin)
  message(FATAL_ERROR "a refused output changed the input: ${size} bytes")
endif()

# Numbers: NaN, infinities and values out of range, named by their option.
foreach(bad nan inf -inf 1e400 0 700000)
  zq_fails(2 "--seconds" simulate --seconds ${bad} -o ${WORK}/u.bin)
endforeach()
foreach(opt heart-rate battery pvc turn-every)
  foreach(bad nan inf -1 1e300)
    zq_fails(2 "--${opt}" simulate --${opt} ${bad} -o ${WORK}/u.bin)
  endforeach()
endforeach()
zq_fails(2 "--seed" simulate --seed -1 -o ${WORK}/u.bin)
zq_fails(2 "--scenario" simulate -o ${WORK}/u.bin --scenario=)
zq_fails(2 "--scenario: scenario is empty" simulate "--scenario= " -o ${WORK}/u.bin)
foreach(cmd analyze motion)
  foreach(case "height;0" "height;-170" "height;2147483647" "weight;0" "weight;nan" "age;0" "age;200" "age;1e3")
    list(GET case 0 opt)
    list(GET case 1 bad)
    zq_fails(2 "--${opt}" ${cmd} ${WORK}/s.bin --${opt} ${bad})
  endforeach()
endforeach()
if(EXISTS ${WORK}/u.bin)
  message(FATAL_ERROR "a refused simulate wrote its output")
endif()

# Truth files: the file and the key named, nothing written.
file(WRITE ${WORK}/old.jsonl "old\n")
foreach(case
    "[1, 2]|not a JSON object"
    "{\"steps\": 1e300}|\"steps\" must be"
    "{\"steps\": \"12\"}|\"steps\" must be"
    "{\"heart_rate\": [60, 1e300]}|\"heart_rate.1.\" must be"
    "{\"heart_rate\": 60}|\"heart_rate\" must be"
    "{\"activity\": [2, 2.5]}|\"activity.1.\" must be")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 json)
  list(GET case 1 regex)
  file(WRITE ${WORK}/bad.json "${json}")
  zq_fails(1 "truth file ${WORK}/bad.json: ${regex}" analyze ${WORK}/s.bin --truth ${WORK}/bad.json -o ${WORK}/old.jsonl)
endforeach()
file(READ ${WORK}/old.jsonl content)
if(NOT content STREQUAL "old\n")
  message(FATAL_ERROR "a refused truth file changed the output")
endif()

# EDF+ start times: only real local times from 1985 to 2084, and no file for a refused one.
foreach(start "1984-12-31 23:59:59" "2085-01-01 00:00:00" "2023-02-30 10:00:00" "2023-01-01 25:00:00"
    "2023-01-01" "2023-01-01 10:00:00 junk")
  zq_fails(2 "--start" export ${WORK}/s.bin --edf ${WORK}/refused.edf --start "${start}")
endforeach()
if(EXISTS ${WORK}/refused.edf)
  message(FATAL_ERROR "a refused start left an EDF file")
endif()

# Batch analysis: files and a directory of them, on several workers. Each file's results are
# exactly those of the file analysed alone, the table has a row per file in the order given and
# a total, and a file that cannot be read is reported in its row while the batch goes on.
file(MAKE_DIRECTORY ${WORK}/batch_in)
run_zq(b1 simulate --scenario lie:20,run:30@150 --seed 8 -o ${WORK}/batch_in/b.bin)
execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink ${WORK}/nowhere.bin ${WORK}/batch_in/d_missing.bin)
execute_process(COMMAND ${ZQ} simulate --seconds 31.98 --seed 9 -o ${WORK}/batch_in/c_cut.bin OUTPUT_QUIET ERROR_QUIET)
file(APPEND ${WORK}/batch_in/c_cut.bin "0123456789")
foreach(jobs 1 4)
  execute_process(COMMAND ${ZQ} analyze ${WORK}/s.bin ${WORK}/batch_in --format csv -o ${WORK}/batch_out${jobs} --jobs ${jobs}
    RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "1 of 4 files failed")
    message(FATAL_ERROR "batch with a missing file: ${rc}: ${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" rows "${table}")
  list(LENGTH rows n)
  list(GET rows 1 r1)
  list(GET rows 2 r2)
  list(GET rows 3 r3)
  list(GET rows 4 r4)
  list(GET rows 5 total)
  if(NOT n EQUAL 6 OR NOT r1 MATCHES "^${WORK}/s.bin\tok\t60.00\t"
     OR NOT r2 MATCHES "^${WORK}/batch_in/b.bin\tok\t"
     OR NOT r3 MATCHES "/c_cut.bin\tskipped 10 bytes"
     OR NOT r4 MATCHES "/d_missing.bin\tcannot open"
     OR NOT total MATCHES "^total\t4 files, 1 failed\t")
    message(FATAL_ERROR "batch table (${jobs} jobs):\n${table}")
  endif()
endforeach()
run_zq(alone analyze ${WORK}/s.bin --format csv -o ${WORK}/s_alone.csv)
run_zq(aloneb analyze ${WORK}/batch_in/b.bin --format csv -o ${WORK}/b_alone.csv)
foreach(pair "s_alone.csv;batch_out1/s.csv" "s_alone.csv;batch_out4/s.csv" "b_alone.csv;batch_out4/b.csv"
             "batch_out1/c_cut.csv;batch_out4/c_cut.csv")
  list(GET pair 0 x)
  list(GET pair 1 y)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${x} ${WORK}/${y} RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "batch results differ from the file alone: ${x} ${y}")
  endif()
endforeach()
zq_fails(2 "need -o DIR" analyze ${WORK}/s.bin ${WORK}/batch_in/b.bin)
zq_fails(2 "--truth compares one file" analyze ${WORK}/s.bin ${WORK}/batch_in/b.bin -o ${WORK}/bo --truth ${WORK}/s.json)
file(COPY ${WORK}/s.bin DESTINATION ${WORK}/batch_in/again)
zq_fails(1 "would both write" analyze ${WORK}/s.bin ${WORK}/batch_in/again -o ${WORK}/bo)
