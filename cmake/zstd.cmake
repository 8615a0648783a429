# libzstd, for compressed delta files: the system's (Debian's libzstd-dev)
# on every native build. The target kvx_zstd carries its headers and
# library to the engine, and KVX_HAVE_ZSTD says whether there is one.
#
# Without it the build still makes both programs: they then neither write
# nor read compressed delta files, and say so when asked to.
option(KVX_WITH_ZSTD "Compressed delta files, with libzstd where it is found" ON)
if(KVX_WITH_ZSTD)
  find_path(KVX_ZSTD_INCLUDE_DIR zstd.h)
  find_library(KVX_ZSTD_LIBRARY NAMES zstd)
endif()
add_library(kvx_zstd INTERFACE)
if(KVX_WITH_ZSTD AND KVX_ZSTD_INCLUDE_DIR AND KVX_ZSTD_LIBRARY)
  set(KVX_HAVE_ZSTD ON)
  target_include_directories(kvx_zstd SYSTEM INTERFACE ${KVX_ZSTD_INCLUDE_DIR})
  target_link_libraries(kvx_zstd INTERFACE ${KVX_ZSTD_LIBRARY})
  target_compile_definitions(kvx_zstd INTERFACE KVX_HAVE_ZSTD=1)
else()
  set(KVX_HAVE_ZSTD OFF)
  if(KVX_WITH_ZSTD)
    message(WARNING "libzstd not found (Debian: libzstd-dev): building without compressed delta files")
  endif()
endif()
