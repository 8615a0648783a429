# libzstd, for compressed delta files: the system's (Debian's libzstd-dev)
# on every native build, one built here from its sources for Windows. The
# target kvx_zstd carries its headers and library to the engine, and
# KVX_HAVE_ZSTD says whether there is one.
#
# Without it the build still makes both programs: they then neither write
# nor read compressed delta files, and say so when asked to.
option(KVX_WITH_ZSTD "Compressed delta files, with libzstd where it is found" ON)
add_library(kvx_zstd INTERFACE)
set(KVX_HAVE_ZSTD OFF)
if(KVX_WITH_ZSTD AND WIN32)
  # mingw-w64 has no libzstd of Debian's: a static one is built from
  # Debian's source package (of the native libzstd's version: see .ci/run)
  # and linked into the programs and the DLL, which then need no zstd DLL
  # beside them.
  set(KVX_ZSTD_SOURCE_DIR "" CACHE PATH "libzstd's unpacked sources (Debian's source package) for a Windows build")
  if(KVX_ZSTD_SOURCE_DIR AND NOT EXISTS "${KVX_ZSTD_SOURCE_DIR}/lib/zstd.h")
    message(FATAL_ERROR "KVX_ZSTD_SOURCE_DIR has no lib/zstd.h: ${KVX_ZSTD_SOURCE_DIR}")
  endif()
  if(KVX_ZSTD_SOURCE_DIR)
    enable_language(C)
    # Compression and decompression only: no dictionary builder, no frames
    # of zstd's old formats. Multithreading is left out (ZSTD_MULTITHREAD
    # unset).
    file(GLOB kvx_zstd_sources CONFIGURE_DEPENDS
      ${KVX_ZSTD_SOURCE_DIR}/lib/common/*.c
      ${KVX_ZSTD_SOURCE_DIR}/lib/compress/*.c
      ${KVX_ZSTD_SOURCE_DIR}/lib/decompress/*.c)
    add_library(kvx_zstd_static STATIC ${kvx_zstd_sources})
    # zstd's assembly decoder is for Linux and macOS only: the C one
    # decodes. The code is zstd's: its warnings are not ours.
    target_compile_definitions(kvx_zstd_static PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0)
    target_compile_options(kvx_zstd_static PRIVATE -w)
    target_include_directories(kvx_zstd SYSTEM INTERFACE ${KVX_ZSTD_SOURCE_DIR}/lib)
    target_link_libraries(kvx_zstd INTERFACE kvx_zstd_static)
    set(KVX_HAVE_ZSTD ON)
  else()
    message(WARNING "no libzstd sources (KVX_ZSTD_SOURCE_DIR, from apt-get source libzstd): "
                    "building without compressed delta files")
  endif()
elseif(KVX_WITH_ZSTD)
  find_path(KVX_ZSTD_INCLUDE_DIR zstd.h)
  find_library(KVX_ZSTD_LIBRARY NAMES zstd)
  if(KVX_ZSTD_INCLUDE_DIR AND KVX_ZSTD_LIBRARY)
    target_include_directories(kvx_zstd SYSTEM INTERFACE ${KVX_ZSTD_INCLUDE_DIR})
    target_link_libraries(kvx_zstd INTERFACE ${KVX_ZSTD_LIBRARY})
    set(KVX_HAVE_ZSTD ON)
  else()
    message(WARNING "libzstd not found (Debian: libzstd-dev): building without compressed delta files")
  endif()
endif()
if(KVX_HAVE_ZSTD)
  target_compile_definitions(kvx_zstd INTERFACE KVX_HAVE_ZSTD=1)
endif()
