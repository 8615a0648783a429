/* KVX_API marks what the kvx library exports: the functions of kvx.h,
 * kvx.hpp and header_problem.hpp. The shared library is built with every
 * other symbol hidden, so the engine inside it is no part of its ABI.
 *
 *   KVX_STATIC           defined for libkvx.a and its users (CMake's
 *                        kvx::kvx_static does it): nothing to export or import
 *   KVX_BUILDING_SHARED  defined only while the shared library itself is
 *                        compiled: on Windows its functions are exported
 *   neither              a user of the shared library: on Windows its
 *                        functions are imported from the DLL
 *
 * On ELF and Mach-O, building and using are alike: the symbol has default
 * visibility. */
#ifndef KVX_EXPORT_H
#define KVX_EXPORT_H

#if defined(KVX_STATIC)
#define KVX_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(KVX_BUILDING_SHARED)
#define KVX_API __declspec(dllexport)
#else
#define KVX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KVX_API __attribute__((visibility("default")))
#else
#define KVX_API
#endif

#endif
