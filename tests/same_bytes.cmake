# Same bytes everywhere: korvex2 run on a fixed pair with a fixed local time
# writes the delta kept in golden/same_bytes.hex, on every system and build
# (the Windows programs under their emulator), and korply2 rebuilds NEW from
# it with its date and time.
#
#   cmake -DKORVEX2=... -DKORPLY2=... [-DEMULATOR=wine] -DGOLDEN=... -DWORK=...
#         -P same_bytes.cmake
# With -DUPDATE=ON it writes the golden file from this run instead.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# A text whose lines change, go and come in NEW, so that every chunk code
# shows in the delta.
set(old "")
set(new "")
foreach(i RANGE 1 400)
  math(EXPR seventh "${i} % 7")
  math(EXPR eleventh "${i} % 11")
  string(APPEND old "line ${i} of the file, the same in both\n")
  if(seventh EQUAL 0)
    string(APPEND new "line ${i} was changed here\n")
  elseif(eleventh EQUAL 0)
    string(APPEND new "line ${i} of the file, the same in both\nand a line inserted after it\n")
  elseif(NOT i EQUAL 200)
    string(APPEND new "line ${i} of the file, the same in both\n")
  endif()
endforeach()
file(WRITE ${WORK}/OLD.TXT "${old}")
file(WRITE ${WORK}/NEW.TXT "${new}")
# A local time, so the date and time words do not depend on the zone; an
# even second, which they can hold.
execute_process(COMMAND touch -t 202106151020.30 NEW.TXT WORKING_DIRECTORY ${WORK} RESULT_VARIABLE touched)
if(NOT touched EQUAL 0)
  message(FATAL_ERROR "cannot set the time of NEW.TXT")
endif()
file(TIMESTAMP ${WORK}/NEW.TXT newTime UTC)

function(run)
  execute_process(COMMAND ${EMULATOR} ${ARGN} WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE code OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit code ${code}\n${errors}")
  endif()
endfunction()

run(${KORVEX2} OLD.TXT NEW.TXT DELTA.KVX)
file(READ ${WORK}/DELTA.KVX written HEX)
if(UPDATE)
  file(WRITE ${GOLDEN} "${written}\n")
  return()
endif()
file(READ ${GOLDEN} expected)
string(STRIP "${expected}" expected)
if(NOT written STREQUAL expected)
  message(FATAL_ERROR "DELTA.KVX differs from ${GOLDEN}:\n${written}")
endif()

file(RENAME ${WORK}/NEW.TXT ${WORK}/NEW.ORIG)
run(${KORPLY2} DELTA.KVX OLD.TXT)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/NEW.TXT ${WORK}/NEW.ORIG RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "the rebuilt NEW.TXT differs from NEW")
endif()
file(TIMESTAMP ${WORK}/NEW.TXT rebuiltTime UTC)
if(NOT rebuiltTime STREQUAL newTime)
  message(FATAL_ERROR "the rebuilt NEW.TXT has the time ${rebuiltTime}, NEW had ${newTime}")
endif()
