# Configures and builds the core, the formats library and the command line
# with WebP left out (QUILVANE_WITH_WEBP=OFF) in a scratch folder, and checks
# that configuring says so, that the program's help names the formats it
# reads, and that it converts a PNG as the full build does. Run by ctest with
# cmake -P and:
#   SOURCE_DIR  the project's source folder
#   WORK_DIR    a scratch folder, emptied first
#   CLI         the full build's quilvane
#   EXAMPLE     a height map
#   GENERATOR, CXX_COMPILER, LAUNCHER  the build's generator, compiler and
#              compiler launcher (ccache, or empty)
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/CheckSupport.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(build "${WORK_DIR}/build")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
  -DCMAKE_BUILD_TYPE=Release -DQUILVANE_WITH_WEBP=OFF -DQUILVANE_BUILD_WINDOW=OFF -DQUILVANE_BUILD_PYTHON=OFF
  -DQUILVANE_BUILD_TESTS=OFF -DQUILVANE_BUILD_BENCHMARKS=OFF -DQUILVANE_BUILD_PLANE_CHECK=OFF)
string(REGEX MATCH "-- Formats: [^\n]*" summary "${out}")
# (The pattern holds a semicolon, which check()'s arguments would split.)
set(says FALSE)
if(summary MATCHES "^-- Formats: BMP PNG .*; left out: (.*, )?WebP \\(QUILVANE_WITH_WEBP=OFF\\)")
  set(says TRUE)
endif()
check("configuring says what is read and what is left out: ${summary}" says)
run("${CMAKE_COMMAND}" --build "${build}" --target quilvane -j 2)
set(lean "${build}/bin/quilvane")

run("${lean}" --help)
string(REGEX MATCH "^[^.]*" reads "${out}")
string(REPLACE "\n" " " reads "${reads}")
check("--help names the formats read, WebP not among them: ${reads}" reads MATCHES "PNG" AND NOT reads MATCHES "WebP")

run("${CLI}" "${EXAMPLE}" "${WORK_DIR}/height.png")
run("${CLI}" --scale 0.5 --write rgba "${WORK_DIR}/height.png" "${WORK_DIR}/full.png")
run("${lean}" --scale 0.5 --write rgba "${WORK_DIR}/height.png" "${WORK_DIR}/lean.png")
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/lean.png" "${WORK_DIR}/full.png"
  RESULT_VARIABLE differ)
check("a PNG converts to the full build's bytes" differ EQUAL 0)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} checks failed")
endif()
message(STATUS "all checks passed")
