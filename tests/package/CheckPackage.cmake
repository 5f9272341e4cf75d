# Installs the project the way a user gets it, builds the consumer project
# against that tree alone, and checks that its conversions give the command
# line's bytes. Run by ctest with cmake -P and:
#   MODE       install: cmake --install of the programs and development components
#              deb:     cpack -G DEB, its files and fields checked, then unpacked
#   BUILD_DIR  the project's build folder (programs built)
#   CONSUMER   the consumer project's source folder
#   WORK_DIR   a scratch folder, emptied first
#   CLI        the build's quilvane
#   EXAMPLE    a height map
#   PRIVATE_HEADERS  the folder of the core's headers that are not installed
#   VERSION    the project version
#   WINDOW     whether the build has the window
#   MANUAL     whether the build makes the man page and the bash completion
#   FORMATS    the formats the build carries ("BMP PNG TIFF ...")
#   FORMAT_DEBIAN_PACKAGES  the Debian runtime packages of their libraries
#   GENERATOR, CXX_COMPILER, CPACK  the build's generator, compiler and cpack
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/CheckSupport.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(root "${WORK_DIR}/root")

if(MODE STREQUAL "install")
  # The two components a developer's machine gets; the consumer must need nothing else.
  foreach(component IN ITEMS programs development)
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${root}" --component ${component})
  endforeach()
  set(prefix "${root}")
  set(packagedCli "${root}/bin/quilvane")
elseif(MODE STREQUAL "deb")
  run("${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB -B "${WORK_DIR}/cpack")
  file(GLOB debs "${WORK_DIR}/cpack/*.deb")
  list(LENGTH debs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one .deb in ${WORK_DIR}/cpack, found: ${debs}")
  endif()
  message(STATUS "package: ${debs}")

  execute_process(COMMAND dpkg-deb -c "${debs}" OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  # Each line of the listing ends in the path; keep the paths of files and links.
  string(REGEX MATCHALL "\\./[^\n]*[^/\n]\n" paths "${listing}")
  string(REPLACE "\n" "" paths "${paths}")
  set(expectedFiles "usr/bin/quilvane")
  # The window cannot start without Qt Widgets, nor either program without the C++ library.
  set(expectedDepends libstdc\\+\\+6 libc6)
  # The command line reads the formats through their libraries.
  foreach(package IN LISTS FORMAT_DEBIAN_PACKAGES)
    string(REPLACE "+" "\\+" package "${package}")
    list(APPEND expectedDepends "${package}")
  endforeach()
  if(WINDOW)
    list(APPEND expectedFiles
      "usr/bin/QuilvaneWriter"
      "usr/share/applications/quilvanewriter\\.desktop"
      "usr/share/icons/hicolor/64x64/apps/quilvanewriter\\.png")
    list(APPEND expectedDepends libqt6widgets6)
  endif()
  if(MANUAL)
    list(APPEND expectedFiles
      "usr/share/man/man1/quilvane\\.1(\\.gz)?"
      "usr/share/bash-completion/completions/quilvane")
  endif()
  if(PYTHON)
    list(APPEND expectedFiles
      "usr/lib/python3/dist-packages/quilvane/__init__\\.py"
      "usr/lib/python3/dist-packages/quilvane/dask\\.py"
      "usr/lib/python3/dist-packages/quilvane/_quilvane[^/]*\\.so")
  endif()
  foreach(expected IN LISTS expectedFiles ITEMS
      "usr/include/quilvane/WriteCommand\\.h"
      "usr/include/quilvane/Layouts\\.h"
      "usr/include/quilvane/FormatAuthoring\\.h"
      "usr/include/quilvane/FileRules\\.h"
      "usr/include/quilvane/Version\\.h"
      "usr/lib/([^/]+/)?libquilvane\\.a"
      "usr/lib/([^/]+/)?libquilvane_formats\\.a"
      "usr/include/quilvane/RegisterFormats\\.h"
      "usr/lib/([^/]+/)?cmake/Quilvane/QuilvaneConfig\\.cmake"
      "usr/lib/([^/]+/)?cmake/Quilvane/QuilvaneConfigVersion\\.cmake"
      "usr/lib/([^/]+/)?cmake/Quilvane/QuilvaneTargets\\.cmake"
      "usr/lib/([^/]+/)?cmake/Quilvane/QuilvaneTargets-[a-z]+\\.cmake")
    set(found FALSE)
    foreach(path IN LISTS paths)
      if(path MATCHES "^\\./${expected}$")
        set(found TRUE)
      endif()
    endforeach()
    check("the package holds ${expected}" found)
  endforeach()
  set(outside "${paths}")
  list(FILTER outside EXCLUDE REGEX "^\\./usr/(bin|include|lib|share)/")
  check("nothing outside /usr/{bin,include,lib,share}: ${outside}" NOT outside)

  foreach(field IN ITEMS Package Version Section Depends)
    execute_process(COMMAND dpkg-deb -f "${debs}" ${field} OUTPUT_VARIABLE value
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${field} "${value}")
  endforeach()
  check("Package: ${Package}" Package STREQUAL "quilvane-writer")
  check("Version: ${Version} (project ${VERSION})" Version STREQUAL VERSION)
  check("Section: ${Section}" Section STREQUAL "graphics")
  foreach(library IN LISTS expectedDepends)
    check("Depends names ${library}: ${Depends}" Depends MATCHES "(^|, )${library}( |,|$)")
  endforeach()

  run(dpkg-deb -x "${debs}" "${root}")
  set(prefix "${root}/usr")
  set(packagedCli "${root}/usr/bin/quilvane")
else()
  message(FATAL_ERROR "MODE must be install or deb, not '${MODE}'")
endif()

# The man page and the bash completion, made from the table of options: the
# page names every option the installed program's help lists.
if(MANUAL)
  file(GLOB manPage "${prefix}/share/man/man1/quilvane.1*")
  check("the man page is installed: ${manPage}" manPage)
  check("the bash completion is installed" EXISTS "${prefix}/share/bash-completion/completions/quilvane")
  if(manPage AND NOT manPage MATCHES "\\.gz$")
    file(READ "${manPage}" page)
    execute_process(COMMAND "${packagedCli}" --help OUTPUT_VARIABLE help)
    string(REGEX MATCHALL "\n  (-[a-z],)?--[a-z-]+" options "${help}")
    foreach(option IN LISTS options)
      string(REGEX REPLACE "^.*--" "" option "${option}")
      string(REPLACE "-" "\\-" spelled "${option}")
      string(FIND "${page}" "\\-\\-${spelled}" at)
      check("the man page names --${option}" NOT at EQUAL -1)
    endforeach()
  endif()
endif()

# The headers the project keeps to itself are not in the tree, whichever way
# it was installed.
file(GLOB privateHeaders RELATIVE "${PRIVATE_HEADERS}" "${PRIVATE_HEADERS}/*.h")
check("the core has private headers: ${privateHeaders}" privateHeaders)
foreach(header IN LISTS privateHeaders)
  check("the private ${header} is not installed" NOT EXISTS "${prefix}/include/quilvane/${header}")
endforeach()

# The consumer sees the installed tree only (moved, too: the package must not
# remember where it was installed).
run("${CMAKE_COMMAND}" -S "${CONSUMER}" -B "${WORK_DIR}/consumer" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
file(STRINGS "${WORK_DIR}/consumer/CMakeCache.txt" quilvaneDir REGEX "^Quilvane_DIR:")
string(REGEX REPLACE "^[^=]*=" "" quilvaneDir "${quilvaneDir}")
string(FIND "${quilvaneDir}" "${prefix}/" at)
check("the consumer found the installed package: ${quilvaneDir}" at EQUAL 0)
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer")
set(app "${WORK_DIR}/consumer/app")

# Conversions: the scale as the consumer passes it with its decimal separator,
# and as the command line takes it; read layout; write format.
set(height "${WORK_DIR}/height.bmp")
file(COPY_FILE "${EXAMPLE}" "${height}")
set(index 0)
foreach(case IN ITEMS "0.5|.|0.5|rgb|rgb" "2,5|,|2.5|byte|rgba" "-1e3|.|-1e3|rgb|rgba" "1|.|1|byte|rgb")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 appScale)
  list(GET case 1 separator)
  list(GET case 2 cliScale)
  list(GET case 3 read)
  list(GET case 4 write)
  math(EXPR index "${index} + 1")
  set(what "scale ${appScale} (separator ${separator}), read ${read}, write ${write}")
  run("${CLI}" --scale "${cliScale}" --read ${read} --write ${write} "${height}" "${WORK_DIR}/cli-${index}.bmp")
  execute_process(COMMAND "${app}" "${height}" "${WORK_DIR}/app-${index}.bmp" "${appScale}" ${read} ${write} "${separator}"
    RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  check("${what}: the consumer succeeds ${err}" status EQUAL 0)
  check("${what}: the installed Version.h says ${printed}" printed STREQUAL VERSION)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/app-${index}.bmp" "${WORK_DIR}/cli-${index}.bmp"
    RESULT_VARIABLE differ)
  check("${what}: the consumer's bytes are the command line's" differ EQUAL 0)
  # The installed command line itself.
  execute_process(COMMAND "${packagedCli}" --scale "${cliScale}" --read ${read} --write ${write} "${height}"
    "${WORK_DIR}/packaged-${index}.bmp" RESULT_VARIABLE status)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/packaged-${index}.bmp" "${WORK_DIR}/cli-${index}.bmp"
    RESULT_VARIABLE differ)
  check("${what}: the installed quilvane gives the same bytes" status EQUAL 0 AND differ EQUAL 0)
endforeach()

# Formats through Quilvane::formats, which the consumer links without
# registering anything: a PNG the command line wrote and a GeoTIFF of 16-bit
# heights written by hand, each into a normal map of its own format.
string(REPLACE " " ";" FORMATS "${FORMATS}")
set(height "${WORK_DIR}/height")
run("${CLI}" "${WORK_DIR}/height.bmp" "${height}.png")
run("${WORK_DIR}/consumer/write_geotiff" "${height}.tif")
foreach(case IN ITEMS "PNG|png|2,5|,|2.5|rgb|rgba" "PNG|png|1|.|1|byte|rgb" "TIFF|tif|-0.5|.|-0.5|rgb|rgba"
                      "TIFF|tif|3|.|3|byte|rgb")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 format)
  list(GET case 1 extension)
  list(GET case 2 appScale)
  list(GET case 3 separator)
  list(GET case 4 cliScale)
  list(GET case 5 read)
  list(GET case 6 write)
  set(what "${format}, scale ${appScale} (separator ${separator}), read ${read}, write ${write}")
  if(NOT format IN_LIST FORMATS)
    message(STATUS "skipped: ${what}: ${format} is left out of this build")
    continue()
  endif()
  math(EXPR index "${index} + 1")
  run("${CLI}" --scale "${cliScale}" --read ${read} --write ${write} "${height}.${extension}"
    "${WORK_DIR}/cli-${index}.${extension}")
  execute_process(COMMAND "${app}" "${height}.${extension}" "${WORK_DIR}/app-${index}.${extension}" "${appScale}"
    ${read} ${write} "${separator}" RESULT_VARIABLE status ERROR_VARIABLE err ERROR_STRIP_TRAILING_WHITESPACE
    OUTPUT_QUIET)
  check("${what}: the consumer succeeds ${err}" status EQUAL 0)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/app-${index}.${extension}"
    "${WORK_DIR}/cli-${index}.${extension}" RESULT_VARIABLE differ)
  check("${what}: the consumer's ${format} bytes are the command line's" differ EQUAL 0)
endforeach()
if("TIFF" IN_LIST FORMATS)
  # The GeoTIFF's place on the earth reached the normal map: its tiepoint
  # (easting 500000, northing 5200000 as doubles) is in the file.
  file(READ "${WORK_DIR}/app-${index}.tif" normal HEX)
  check("the consumer's normal map keeps the GeoTIFF's tiepoint" normal MATCHES "0000000080841e410000000020d65341")
endif()

# A failure reaches the consumer as the library's own error type and message.
execute_process(COMMAND "${app}" "${WORK_DIR}/missing.bmp" "${WORK_DIR}/never.bmp" 1 rgb rgb .
  RESULT_VARIABLE status ERROR_VARIABLE err ERROR_STRIP_TRAILING_WHITESPACE)
check("a missing height map: QuilvaneError 'File not found' (${status}: ${err})" status EQUAL 1 AND err STREQUAL "File not found")

# The block API: a raster converted in blocks, each given its neighbours,
# equals the raster converted whole.
execute_process(COMMAND "${WORK_DIR}/consumer/blocks" RESULT_VARIABLE status OUTPUT_VARIABLE out
  OUTPUT_STRIP_TRAILING_WHITESPACE)
check("the consumer's blocks equal the whole (${status}: ${out})" status EQUAL 0 AND out STREQUAL "blocks equal the whole")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} checks failed")
endif()
message(STATUS "all checks passed")
