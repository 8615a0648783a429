# The shared library exports its public interface and nothing else: every
# function declared KVX_API in the headers, and of the rest only what the
# C++ runtime needs exported.
#   cmake -DNM=nm -DLIBRARY=libkvx.so -DINCLUDE=include/kvx -P exported_symbols.cmake
#
# Allowed besides the KVX_API functions: objects of type "u" (STB_GNU_UNIQUE)
# in namespace std. GCC gives the static locals of libstdc++'s inline
# functions (the wait pool behind std::atomic::wait, say) that binding so
# the dynamic linker keeps one of each per process, whichever library
# instantiated it; hiding one would give the library a pool of its own.
# They are named by the C++ runtime, never by the engine.
cmake_minimum_required(VERSION 3.25)
foreach(variable NM LIBRARY INCLUDE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} not given")
  endif()
endforeach()

# The public names: C functions of kvx.h, C++ functions of namespace kvx.
set(c_names)
set(cxx_names)
foreach(header kvx.h kvx.hpp header_problem.hpp delta_problem.hpp)
  file(READ ${INCLUDE}/${header} text)
  string(REGEX MATCHALL "KVX_API [^(;]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(" declarations "${text}")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE ".*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${declaration}")
    if(header STREQUAL "kvx.h")
      list(APPEND c_names ${name})
    else()
      list(APPEND cxx_names ${name})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES cxx_names)
list(LENGTH c_names c_count)
list(LENGTH cxx_names cxx_count)
if(c_count LESS 10 OR cxx_count LESS 5)
  message(FATAL_ERROR "only ${c_count} C and ${cxx_count} C++ public names found in ${INCLUDE}: "
                      "the declarations no longer read as this script expects")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(unexpected)
set(seen)
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME" (a symbol without an address has no first field).
  if(NOT line MATCHES "([A-Za-z]) ([^ ]+)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(symbol ${CMAKE_MATCH_2})
  string(REGEX REPLACE "@.*" "" symbol "${symbol}")
  set(name)
  if(symbol MATCHES "^kvx_[a-z_]+$")
    set(name ${symbol})
    list(FIND c_names ${name} at)
  elseif(symbol MATCHES "^_ZN3kvx([0-9]+)([A-Za-z0-9_]+)")
    # A name in namespace kvx: its length, then its characters.
    string(SUBSTRING "${CMAKE_MATCH_2}" 0 ${CMAKE_MATCH_1} name)
    list(FIND cxx_names "${name}" at)
    # A C++ function's mangled name goes on with E and its parameters; a
    # class or anything nested would go on otherwise.
    string(LENGTH "_ZN3kvx${CMAKE_MATCH_1}${name}" prefix_length)
    string(SUBSTRING "${symbol}" ${prefix_length} 1 after)
    if(NOT after STREQUAL "E" OR NOT type STREQUAL "T")
      set(at -1)
    endif()
  elseif(type STREQUAL "u" AND symbol MATCHES "^_Z(Z|GVZ)?NSt")
    continue()
  else()
    set(at -1)
  endif()
  if(at EQUAL -1)
    list(APPEND unexpected "${type} ${symbol}")
  else()
    list(APPEND seen ${name})
  endif()
endforeach()

set(missing)
foreach(name IN LISTS c_names cxx_names)
  if(NOT name IN_LIST seen)
    list(APPEND missing ${name})
  endif()
endforeach()

if(unexpected OR missing)
  list(JOIN unexpected "\n  " unexpected_text)
  list(JOIN missing ", " missing_text)
  message(FATAL_ERROR "${LIBRARY}:\nexported beyond the public interface:\n  ${unexpected_text}\n"
                      "public but not exported: ${missing_text}")
endif()
list(LENGTH seen exported)
message(STATUS "${exported} public symbols exported (${c_count} C and ${cxx_count} C++ names), nothing else")
