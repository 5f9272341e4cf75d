# cpack -G DEB (from the build folder) makes one Debian package with what
# cmake --install puts in place: both programs, the window's desktop entry and
# icon, the library with its public headers and CMake package, and the
# Python module where it is built.
set(CPACK_PACKAGE_NAME quilvane-writer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quilvane Writer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop window (QuilvaneWriter, Qt 6) and a command-line tool (quilvane) that turn a height map (bitmap, PNG, TGA, TIFF, OpenEXR, JPEG, PGM/PPM or WebP) into a normal map, with the same bytes on every platform. The conversion library and its formats library, their headers and a CMake package (find_package(Quilvane); Quilvane::core, Quilvane::formats) come with them.")
set(QUILVANE_PACKAGE_MAINTAINER "Quilvane Writer maintainers <maintainers@users.noreply.c-seed-1ca62da0.example>"
  CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QUILVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(NOT CPACK_GENERATOR)
  set(CPACK_GENERATOR DEB)
endif()

# The runtime dependencies: dpkg-shlibdeps reads them off the programs
# (exact Qt and C++ library versions). Without it CPack would quietly write
# no Depends at all, so name the libraries by hand instead.
find_program(QUILVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QUILVANE_DPKG_SHLIBDEPS)
if(QUILVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  # The codecs of the formats this build carries (source/formats/CMakeLists.txt).
  get_target_property(quilvane_format_packages quilvane_formats QUILVANE_DEBIAN_PACKAGES)
  foreach(package IN LISTS quilvane_format_packages)
    if(package)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${package}")
    endif()
  endforeach()
  if(QUILVANE_BUILD_WINDOW)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libqt6core6, libqt6gui6, libqt6widgets6")
  endif()
endif()

# Qt's own texts (file dialogs, message box buttons) in the user's language:
# the window loads them when they are installed.
if(QUILVANE_BUILD_WINDOW)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
endif()

# The Python module (python/), in Debian's dist-packages: the interpreter of
# the version it was built for, and numpy, whose arrays it takes and gives;
# Dask, xarray and rioxarray for quilvane.dask.
if(TARGET quilvane_python)
  get_target_property(QUILVANE_PACKAGE_PYTHON quilvane_python QUILVANE_PYTHON_VERSION)
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1" quilvane_python_major "${QUILVANE_PACKAGE_PYTHON}")
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" quilvane_python_minor "${QUILVANE_PACKAGE_PYTHON}")
  math(EXPR quilvane_python_next "${quilvane_python_minor} + 1")
  set(quilvane_python_depends "python3 (>= ${quilvane_python_major}.${quilvane_python_minor}~), python3 (<< ${quilvane_python_major}.${quilvane_python_next}), python3-numpy")
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${quilvane_python_depends}")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${quilvane_python_depends}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-xarray, python3-rioxarray")
endif()

include(CPack)
