# The Quilvane CMake package that cmake --install puts in place (component
# development): find_package(Quilvane CONFIG) gives Quilvane::core and
# Quilvane::formats, whose targets source/core and source/formats install
# into the export set QuilvaneTargets.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Both libraries are static: a user's program links what they link. For the
# formats, that is the pkg-config modules of the codecs this build carries,
# which QuilvaneConfig.cmake looks up again on the user's machine.
get_target_property(QUILVANE_PACKAGE_MODULES quilvane_formats QUILVANE_PKG_CONFIG_MODULES)
if(NOT QUILVANE_PACKAGE_MODULES)
  set(QUILVANE_PACKAGE_MODULES "")
endif()
list(REMOVE_DUPLICATES QUILVANE_PACKAGE_MODULES)

set(QUILVANE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quilvane)
install(EXPORT QuilvaneTargets NAMESPACE Quilvane:: DESTINATION ${QUILVANE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuilvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuilvaneConfig.cmake INSTALL_DESTINATION ${QUILVANE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuilvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuilvaneConfig.cmake ${PROJECT_BINARY_DIR}/QuilvaneConfigVersion.cmake
  DESTINATION ${QUILVANE_PACKAGE_DIR} COMPONENT development)
