# libzstd, for compressed delta files: the system's (Debian's libzstd-dev)
# on every native build. The target kvx_zstd carries its headers and
# library to the engine.
find_path(KVX_ZSTD_INCLUDE_DIR zstd.h)
find_library(KVX_ZSTD_LIBRARY NAMES zstd)
if(NOT KVX_ZSTD_INCLUDE_DIR OR NOT KVX_ZSTD_LIBRARY)
  message(FATAL_ERROR "libzstd not found: install libzstd-dev")
endif()
add_library(kvx_zstd INTERFACE)
target_include_directories(kvx_zstd SYSTEM INTERFACE ${KVX_ZSTD_INCLUDE_DIR})
target_link_libraries(kvx_zstd INTERFACE ${KVX_ZSTD_LIBRARY})
