# The libuv that the ThreadSanitizer build links: Debian's source of the
# installed libuv1 version, built with -fsanitize=thread.
#
# Why: Debian's libuv closes descriptors with a raw close system call, which
# the checker never sees. A descriptor number libuv frees and another thread's
# next descriptor takes would then carry libuv's earlier uses into the new
# one, and its close would read as a race. Built with the checker, libuv closes
# through close(), which the checker follows. The plain and
# AddressSanitizer builds keep Debian's library.
#
# Built once, at configure time, into <build>/libuv-tsan/ (source/ from
# scripts/install-deps --libuv-source, build/, lib/); stamp holds the
# version it was built from, and a tree whose stamp matches the installed
# version is not rebuilt. Every target that links it (the plug-in, which the
# test host loads, and the test executables of the HTTP server and the
# requests) gets lib/ in its RUNPATH, so they load this libuv.so.1, not
# Debian's.
#
# Defines the imported target nemra_libuv_tsan.

execute_process(
  COMMAND dpkg-query -W -f=\${source:Version} libuv1
  OUTPUT_VARIABLE _uv_version
  RESULT_VARIABLE _uv_rc
  ERROR_QUIET)
if(NOT _uv_rc EQUAL 0 OR _uv_version STREQUAL "")
  message(FATAL_ERROR "NEMRA_TSAN: libuv1 is not installed (run scripts/install-deps)")
endif()

set(_uv_dir "${PROJECT_BINARY_DIR}/libuv-tsan")
set(_uv_lib "${_uv_dir}/lib/libuv.so.1.0.0")
set(_uv_include "${_uv_dir}/source/src/include")
set(_uv_stamp_text "libuv1 ${_uv_version} -fsanitize=thread ${CMAKE_C_COMPILER}")
set(_uv_stamp_found "")
if(EXISTS "${_uv_dir}/stamp")
  file(READ "${_uv_dir}/stamp" _uv_stamp_found)
endif()

if(NOT _uv_stamp_found STREQUAL _uv_stamp_text OR NOT EXISTS "${_uv_lib}"
   OR NOT EXISTS "${_uv_include}/uv.h")
  message(STATUS "Building libuv ${_uv_version} with ThreadSanitizer into ${_uv_dir}")
  file(REMOVE_RECURSE "${_uv_dir}")
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/install-deps" --libuv-source "${_uv_dir}/source"
    RESULT_VARIABLE _uv_rc)
  if(NOT _uv_rc EQUAL 0)
    message(FATAL_ERROR "NEMRA_TSAN: the source of libuv1 ${_uv_version} could not be had "
      "(see the lines above); the ThreadSanitizer build needs it")
  endif()
  # libuv's own TSAN option compiles and links it with -fsanitize=thread.
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${_uv_dir}/source/src" -B "${_uv_dir}/build"
            -G "${CMAKE_GENERATOR}" "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSAN=ON -DBUILD_TESTING=OFF
            -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF
    OUTPUT_FILE "${_uv_dir}/configure.log"
    ERROR_FILE "${_uv_dir}/configure.log"
    RESULT_VARIABLE _uv_rc)
  if(NOT _uv_rc EQUAL 0)
    message(FATAL_ERROR "NEMRA_TSAN: configuring libuv ${_uv_version} failed; see ${_uv_dir}/configure.log")
  endif()
  # As parallel as the rest of the build: CMAKE_BUILD_PARALLEL_LEVEL when
  # set, else the processors this process may run on.
  set(_uv_jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
  if(_uv_jobs STREQUAL "")
    execute_process(COMMAND nproc OUTPUT_VARIABLE _uv_jobs OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --build "${_uv_dir}/build" --target uv -j "${_uv_jobs}"
    OUTPUT_FILE "${_uv_dir}/build.log"
    ERROR_FILE "${_uv_dir}/build.log"
    RESULT_VARIABLE _uv_rc)
  if(NOT _uv_rc EQUAL 0 OR NOT EXISTS "${_uv_dir}/build/libuv.so.1.0.0")
    message(FATAL_ERROR "NEMRA_TSAN: building libuv ${_uv_version} failed; see ${_uv_dir}/build.log")
  endif()
  file(COPY "${_uv_dir}/build/libuv.so.1.0.0" DESTINATION "${_uv_dir}/lib")
  file(CREATE_LINK libuv.so.1.0.0 "${_uv_dir}/lib/libuv.so.1" SYMBOLIC)
  file(WRITE "${_uv_dir}/stamp" "${_uv_stamp_text}")
endif()

add_library(nemra_libuv_tsan SHARED IMPORTED)
set_target_properties(nemra_libuv_tsan PROPERTIES
  IMPORTED_LOCATION "${_uv_lib}"
  IMPORTED_SONAME libuv.so.1
  INTERFACE_INCLUDE_DIRECTORIES "${_uv_include}")
