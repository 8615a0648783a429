# What the test suite takes from the system it is built for: GoogleTest, the
# way children are run, and where the programs are found.
if(WIN32)
  # GoogleTest built from Debian's sources (libgtest-dev) with the cross
  # compiler; its own warnings are not ours.
  set(KVX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources for a cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KVX_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(library gtest gtest_main gmock gmock_main)
    target_compile_options(${library} PRIVATE -w)
  endforeach()
  set(KVX_CHILD_PROCESS_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/win32/child_process.cpp)
  # wine finds a program by its Windows name: the root is drive Z:.
  if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
    set(KVX_PROGRAM_PATH_PREFIX "Z:")
  endif()
else()
  find_package(GTest REQUIRED)
  set(KVX_CHILD_PROCESS_SOURCE child_process.cpp)
  set(KVX_PROGRAM_PATH_PREFIX "")
endif()
