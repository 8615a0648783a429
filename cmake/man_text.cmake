# A manual page as plain text for Windows, where Notepad is what opens it:
# mandoc's ASCII rendering without its overstrikes ("N\bN" for bold, "_\bN"
# for underline), which Notepad would show as stray characters, and with
# CRLF line ends. Without mandoc the page's source is taken as it is.
#   cmake [-DMANDOC=mandoc] -DPAGE=korvex2.1 -DOUTPUT=korvex2.txt -P man_text.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable PAGE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} not given")
  endif()
endforeach()

if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T ascii ${PAGE}
                  OUTPUT_VARIABLE text ERROR_VARIABLE messages RESULT_VARIABLE status)
  # 1 and 2 are style messages and warnings (the native man_pages_lint
  # reports them); the page still renders.
  if(NOT status MATCHES "^[012]$")
    message(FATAL_ERROR "${MANDOC} failed on ${PAGE} (${status}): ${messages}")
  endif()
  # -T ascii writes ASCII only: each backspace follows the one character it
  # strikes over.
  string(ASCII 8 backspace)
  string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
else()
  file(READ ${PAGE} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
