# What the install and package tests share: what consumer.c must print, and
# building and checking consumers of an installed keltra. The functions below
# read CONFIG, GENERATOR, C_COMPILER, PKG_CONFIG and VERSION of the including
# script.

include("${CMAKE_CURRENT_LIST_DIR}/script_checks.cmake")

set(expected_output "keltra_sdot 14\nkeltra_fir 1\nkeltra_fdaf 2.000\nkeltra_conv 2 1 0\n")

# Runs a built consumer (with any leading command, such as an environment
# setting) and compares what it prints.
function(check_consumer what)
  run_checked("${what} consumer" ${ARGN})
  if(NOT run_output STREQUAL expected_output)
    message(FATAL_ERROR "${what} consumer printed\n${run_output}\nexpected\n${expected_output}")
  endif()
endfunction()

# Stops the test unless path lies inside root.
function(check_under root what path)
  get_filename_component(path "${path}" REALPATH)
  get_filename_component(root "${root}" REALPATH)
  string(FIND "${path}/" "${root}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${what} '${path}' is not inside ${root}")
  endif()
endfunction()

# Asks pkg-config, looking in pc_dir (and reading the tree below the
# optional second argument, a root where packages were unpacked, as its
# sysroot), for keltra: its version must be VERSION, and its folders
# normalised absolute paths (no . or .. in them); the list of its --cflags
# --libs is left in pc_flags.
function(pkg_config_flags pc_dir)
  set(pc_env "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${pc_dir}" --unset=PKG_CONFIG_SYSROOT_DIR)
  if(ARGC GREATER 1)
    list(APPEND pc_env "PKG_CONFIG_SYSROOT_DIR=${ARGV1}")
  endif()
  run_checked("pkg-config --modversion" ${pc_env} "${PKG_CONFIG}" --modversion keltra)
  string(STRIP "${run_output}" pc_version)
  if(NOT pc_version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports version '${pc_version}', expected ${VERSION}")
  endif()
  run_checked("pkg-config --cflags --libs" ${pc_env} "${PKG_CONFIG}" --cflags --libs keltra)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-[IL](.*)$")
      set(folder "${CMAKE_MATCH_1}")
      if(NOT IS_ABSOLUTE "${folder}" OR "${folder}/" MATCHES "/\\.\\.?/|//")
        message(FATAL_ERROR "pkg-config gives ${flag}: not a normalised absolute folder")
      endif()
    endif()
  endforeach()
  set(pc_flags "${flags}" PARENT_SCOPE)
endfunction()

# Configures and builds the CMake project in source, in build, with
# CMAKE_PREFIX_PATH prefix_path and no package registries; the keltra it
# found must lie inside root, not elsewhere on the machine.
function(build_against what source build prefix_path root)
  run_checked("configuring ${what}" "${CMAKE_COMMAND}"
    -S "${source}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_BUILD_TYPE=${CONFIG}"
    "-DCMAKE_PREFIX_PATH=${prefix_path}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  file(STRINGS "${build}/CMakeCache.txt" keltra_dir_line REGEX "^keltra_DIR:")
  string(REGEX REPLACE "^keltra_DIR:[A-Z]*=" "" keltra_dir "${keltra_dir_line}")
  check_under("${root}" "keltra_DIR of ${what}" "${keltra_dir}")
  run_checked("building ${what}" "${CMAKE_COMMAND}" --build "${build}" --config "${CONFIG}")
endfunction()

# The consumer program that build_against made in build, in out_var (beside
# the cache, or in a folder of CONFIG for a multi-configuration generator).
function(consumer_program build out_var)
  set(program "${build}/consumer")
  if(NOT EXISTS "${program}")
    set(program "${build}/${CONFIG}/consumer")
  endif()
  set(${out_var} "${program}" PARENT_SCOPE)
endfunction()
