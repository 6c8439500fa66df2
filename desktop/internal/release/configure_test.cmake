# The build's own guard of VARNEL_VERSION: configures the scratch build of
# configure/ with each version below, in one build folder, and expects
# those the core refuses at start to be refused with the rule they break,
# and the others to configure.
#
# cmake -DSCRATCH=<configure/> -DBUILD=<folder> -DGENERATOR=<generator>
#       -DMAKE=<make program> -DCXX=<compiler> -P configure_test.cmake
string(REPEAT "a" 64 b64)
set(refused
  "01.2.3=a number has a leading zero"
  "1.02.3=a number has a leading zero"
  "1000000000.0.0=a number has more than 9 digits"
  "1.2.3+a${b64}=the build part is longer than 64 characters"
  "1.2=it is not three numbers joined by single dots"
  "1.2.3-rc1=a number holds a character other than a digit"
  "1.2.3+=the build part after the plus sign is empty"
  "1.2.3+a_b=the build part holds a character other than a letter, a digit, a dot or a hyphen")
set(taken "dev" "0.0.0" "999999999.0.0" "1.2.3+ci.7-a" "1.2.3+${b64}")

set(failures 0)
function(configure version)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SCRATCH}" -B "${BUILD}" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE}"
            "-DCMAKE_CXX_COMPILER=${CXX}" "-DVARNEL_VERSION=${version}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake breaks a long message into lines.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

foreach(c IN LISTS refused)
  string(FIND "${c}" "=" at)
  string(SUBSTRING "${c}" 0 ${at} version)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${c}" ${at} -1 why)
  configure("${version}")
  string(FIND "${err}" "not \"${version}\": ${why}" found)
  if(rc EQUAL 0 OR found EQUAL -1)
    message("not refused as it should be: \"${version}\" (${rc}): ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(version IN LISTS taken)
  configure("${version}")
  if(NOT rc EQUAL 0)
    message("refused, though the core starts with it: \"${version}\": ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of the versions were judged otherwise than the core judges them")
endif()
