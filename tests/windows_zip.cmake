# The Windows zip as cpack makes it, unpacked: one folder named like the
# zip; in it the programs, the DLL, its import library and every public
# header; text that Notepad shows as it is meant; programs that need no DLL
# of the zip or of the compiler's runtime beside them.
#   cmake -DCPACK=cpack -DBUILD=build-dir -DNAME=korvex2-1.21-win64
#         -DINCLUDE=include/kvx -DMAN_TEXTS="korvex2.txt;korply2.txt"
#         -DOBJDUMP=x86_64-w64-mingw32-objdump -P windows_zip.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable CPACK BUILD NAME INCLUDE MAN_TEXTS OBJDUMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} not given")
  endif()
endforeach()

set(work ${BUILD}/windows_zip_test)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/unpacked)
execute_process(COMMAND ${CPACK} -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${work}
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS ${work}/${NAME}.zip)
  message(FATAL_ERROR "cpack made no ${NAME}.zip (${status}):\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${work}/${NAME}.zip
                WORKING_DIRECTORY ${work}/unpacked RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME}.zip does not unpack")
endif()

set(faults)
file(GLOB top RELATIVE ${work}/unpacked ${work}/unpacked/*)
if(NOT top STREQUAL NAME)
  list(JOIN top ", " top)
  list(APPEND faults "the zip's top level holds ${top}, not the one folder ${NAME}")
endif()
set(root ${work}/unpacked/${NAME})

file(GLOB headers RELATIVE ${INCLUDE} ${INCLUDE}/*)
list(TRANSFORM headers PREPEND include/kvx/)
foreach(file bin/korvex2.exe bin/korply2.exe bin/libkvx.dll lib/libkvx.dll.a ${headers} ${MAN_TEXTS})
  if(NOT EXISTS ${root}/${file})
    list(APPEND faults "${file} missing")
  endif()
endforeach()

# No text may hold a backspace or an escape (overstrikes, colours); the
# manual pages end their lines with CRLF. Read as hex, byte by byte:
# file(READ) as text drops the CR of a CRLF.
file(GLOB_RECURSE files RELATIVE ${root} ${root}/*)
foreach(file IN LISTS files)
  if(file MATCHES "\\.(exe|dll|a)$")
    continue()
  endif()
  file(READ ${root}/${file} hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${hex}")
  if(bytes MATCHES "(^| )(08|1b) ")
    list(APPEND faults "${file} holds a backspace or an escape")
  endif()
  if(file IN_LIST MAN_TEXTS)
    string(REPLACE "0d 0a " "" bare "${bytes}")
    if(bytes STREQUAL "" OR bare MATCHES "(^| )0a ")
      list(APPEND faults "${file} is empty or has a line not ended by CRLF")
    endif()
  endif()
endforeach()

# The programs link the runtime and the engine in: an import of a DLL not
# Windows' own (libkvx.dll, libstdc++-6.dll, libwinpthread-1.dll, a zstd
# DLL) would stop them wherever that DLL is not beside them.
foreach(program korvex2 korply2)
  execute_process(COMMAND ${OBJDUMP} -p ${root}/bin/${program}.exe
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${listing}")
  list(TRANSFORM imports REPLACE "DLL Name: " "")
  if(NOT status EQUAL 0 OR NOT imports)
    list(APPEND faults "${OBJDUMP} lists no imports of ${program}.exe")
  endif()
  foreach(import IN LISTS imports)
    string(TOLOWER "${import}" name)
    if(name MATCHES "^lib|zstd")
      list(APPEND faults "${program}.exe imports ${import}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${NAME}.zip:\n  ${text}")
endif()
file(REMOVE_RECURSE ${work})
message(STATUS "${NAME}.zip: one folder, programs, DLL, import library, headers and clean texts")
