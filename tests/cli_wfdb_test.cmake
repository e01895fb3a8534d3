# zqecg import-wfdb and eval-qrs end to end: hostile records and options are clear errors that
# leave no output behind, and failed writes fail the command. The same commands on the reference
# records are in cli_data_test.cmake.
function(expect_error what pattern)
  execute_process(COMMAND ${ZQ} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: zqecg ${ARGN} exited ${rc}: ${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# A small record of our own: one format-16 signal of 1000 samples (bytes "AA" = 16705), and a
# reference annotation file cut short (one beat, no end word).
string(REPEAT "A" 2000 samples)
file(WRITE ${WORK}/h.dat "${samples}")
file(WRITE ${WORK}/h.hea "h 1 360 1000\nh.dat 16 200 16 0\n")
string(ASCII 5 4 cut)
file(WRITE ${WORK}/h.atr "${cut}")

execute_process(COMMAND ${ZQ} import-wfdb ${WORK}/h -o ${WORK}/h.bin --values ${WORK}/h.txt RESULT_VARIABLE rc ERROR_VARIABLE err)
file(SIZE ${WORK}/h.bin size)
if(NOT rc EQUAL 0 OR NOT size EQUAL 3008)  # round(1000 * 200 / 360) = 556 samples = 47 frames (padded) of 64 bytes
  message(FATAL_ERROR "import of the small record: ${rc} ${size} ${err}")
endif()

# Hostile headers: each a clear error, and no output file left behind (the earlier one is kept).
set(cases
  "h 1 360 2000\nh.dat 16\n|truncated: the header states 2000 samples per signal, the file holds 1000"
  "h 1 360 1000\n../h.dat 16\n|signal file \"../h.dat\" is not a file name in the record's directory"
  "h 1 360 1000\n/dev/zero 16\n|signal file \"/dev/zero\" is not a file name"
  "h 1 3.6 1000\nh.dat 16\n|too low for an ECG"
  "h 1 0.01 650000\nh.dat 16\n|longer than a recording can be"
  "h 1 360 1000\nh.dat 16 200(-2147483648)\n|baseline \"-2147483648\" out of range"
  "h 1 360 1000\nh.dat 16 1e300\n|gain \"1e300\" out of range")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 header)
  list(GET parts 1 message)
  file(WRITE ${WORK}/bad.hea "${header}")
  file(COPY_FILE ${WORK}/h.dat ${WORK}/bad.dat)
  expect_error("header ${header}" "${message}" import-wfdb ${WORK}/bad -o ${WORK}/bad.bin)
  if(EXISTS ${WORK}/bad.bin)
    message(FATAL_ERROR "a refused import left ${WORK}/bad.bin")
  endif()
endforeach()
file(GLOB leftovers ${WORK}/.*partial*)
if(leftovers)
  message(FATAL_ERROR "temporary files left behind: ${leftovers}")
endif()

# A longer file than the header says: read as far as the header says, with a warning.
file(WRITE ${WORK}/h.hea "h 1 360 500\nh.dat 16\n")
execute_process(COMMAND ${ZQ} import-wfdb ${WORK}/h --values ${WORK}/h.txt RESULT_VARIABLE rc ERROR_VARIABLE err)
file(STRINGS ${WORK}/h.txt values)
list(LENGTH values nvalues)
if(NOT rc EQUAL 0 OR NOT nvalues EQUAL 278 OR NOT err MATCHES "holds 1000 samples per signal, the header states 500")
  message(FATAL_ERROR "longer signal file: ${rc} ${nvalues} ${err}")
endif()

# A cut annotation file is an error with its byte offset.
expect_error("cut annotations" "h.atr: byte 2: the file ends without its end word" eval-qrs ${WORK}/h --skip 0)

# Failed writes fail the command; an existing output is not replaced by a partial one.
expect_error("import to a full disk" "/dev/full: write error" import-wfdb ${WORK}/h -o /dev/full)
expect_error("values to a full disk" "/dev/full: write error" import-wfdb ${WORK}/h --values /dev/full)
expect_error("import into a missing directory" "cannot create" import-wfdb ${WORK}/h -o ${WORK}/no/such/h.bin)

# Numeric options: NaN, infinities and out-of-range values are refused by the option's name.
foreach(o --window=1e30 --window=nan --window=-1 --window=0 --window=inf --skip=1e30 --skip=nan --skip=-1 --signal=-1)
  string(REGEX REPLACE "=.*" "" name "${o}")
  expect_error("eval-qrs ${o}" "${name}" eval-qrs ${WORK}/h ${o})
endforeach()
expect_error("import-wfdb --signal -1" "--signal" import-wfdb ${WORK}/h -o ${WORK}/x.bin --signal -1)
expect_error("eval-qrs --format" "--format" eval-qrs ${WORK}/h --format xml)

# --resampler: a 60 Hz square wave (three samples low, three high at 360 Hz) comes out of the ECG
# filter (the default) otherwise than out of soxr (hq), which keeps the band up to about 91 Hz;
# the name is taken in any case, and an unknown one is refused by the option's name.
string(REPEAT "AAAAAAzzzzzz" 200 square)
file(WRITE ${WORK}/sq.dat "${square}")
file(WRITE ${WORK}/sq.hea "sq 1 360 1200\nsq.dat 16 200 16 0\n")
foreach(kind default ecg hq HQ)
  set(opt)
  if(NOT kind STREQUAL "default")
    set(opt --resampler ${kind})
  endif()
  execute_process(COMMAND ${ZQ} import-wfdb ${WORK}/sq --values ${WORK}/sq-${kind}.txt ${opt} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "import-wfdb ${opt}: ${rc} ${err}")
  endif()
  file(READ ${WORK}/sq-${kind}.txt values_${kind})
endforeach()
if(NOT values_default STREQUAL values_ecg OR NOT values_hq STREQUAL values_HQ OR values_ecg STREQUAL values_hq)
  message(FATAL_ERROR "--resampler: the default should be ecg, HQ the same as hq, and ecg differ from hq")
endif()
expect_error("import-wfdb --resampler" "--resampler" import-wfdb ${WORK}/sq --values ${WORK}/x.txt --resampler linear)
