# The golden delta test (tests/same_bytes.cmake), registered for native and
# cross builds alike; a cross build runs the programs under its emulator.
add_test(NAME same_bytes_everywhere
  COMMAND ${CMAKE_COMMAND}
    -DKORVEX2=$<TARGET_FILE:korvex2> -DKORPLY2=$<TARGET_FILE:korply2>
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    -DGOLDEN=${PROJECT_SOURCE_DIR}/tests/golden/same_bytes.hex
    -DWORK=${PROJECT_BINARY_DIR}/same_bytes
    -P ${PROJECT_SOURCE_DIR}/tests/same_bytes.cmake)
