# The Qt 6 window, QuilvaneWriter: a Designer form plus a small class over the
# conversion core. Included from the top-level CMakeLists.txt when
# QUILVANE_BUILD_WINDOW is ON.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

set(QUILVANE_WINDOW_SOURCE ${PROJECT_SOURCE_DIR}/source)
set(QUILVANE_RESOURCES ${PROJECT_SOURCE_DIR}/resources)

# The window's code as a library, so the tests drive the same form and handlers.
qt_wrap_ui(QUILVANE_WINDOW_UI ${QUILVANE_WINDOW_SOURCE}/Unit1.ui)
add_library(quilvane_window STATIC
  ${QUILVANE_WINDOW_SOURCE}/Unit1.h
  ${QUILVANE_WINDOW_SOURCE}/Unit1.cpp
  ${QUILVANE_WINDOW_SOURCE}/WindowErrors.h
  ${QUILVANE_WINDOW_SOURCE}/WindowErrors.cpp
  ${QUILVANE_WINDOW_SOURCE}/WindowFileDialog.h
  ${QUILVANE_WINDOW_SOURCE}/WindowFileDialog.cpp
  ${QUILVANE_WINDOW_UI}
)
set_target_properties(quilvane_window PROPERTIES AUTOMOC ON)
# ui_Unit1.h is generated into the build folder; Unit1.h includes it.
target_include_directories(quilvane_window PUBLIC ${QUILVANE_WINDOW_SOURCE} ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(quilvane_window PUBLIC quilvane_core Qt6::Widgets)
target_compile_definitions(quilvane_window PRIVATE QUILVANE_VERSION="${PROJECT_VERSION}")
# The icon travels inside the binary as a Qt resource (the form's window icon).
qt_add_resources(quilvane_window quilvane_icon PREFIX /icons BASE ${QUILVANE_RESOURCES}
  FILES ${QUILVANE_RESOURCES}/QuilvaneWriter.png)

add_executable(QuilvaneWriter WIN32 ${QUILVANE_WINDOW_SOURCE}/QuilvaneWriter.cpp)
target_link_libraries(QuilvaneWriter PRIVATE quilvane_window)

# The Windows resources (icon, manifest, version block) state the version
# themselves; keep them from drifting away from the project's.
file(READ ${QUILVANE_RESOURCES}/QuilvaneWriter.rc QUILVANE_RC_TEXT)
string(REPLACE "." "," QUILVANE_RC_VERSION_COMMAS "${PROJECT_VERSION}")
foreach(expected "FILEVERSION ${QUILVANE_RC_VERSION_COMMAS},0" "PRODUCTVERSION ${QUILVANE_RC_VERSION_COMMAS},0"
                 "\"FileVersion\", \"${PROJECT_VERSION}\"" "\"ProductVersion\", \"${PROJECT_VERSION}\"")
  string(FIND "${QUILVANE_RC_TEXT}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "resources/QuilvaneWriter.rc lacks '${expected}' (project version ${PROJECT_VERSION})")
  endif()
endforeach()

if(WIN32)
  enable_language(RC)
  target_sources(QuilvaneWriter PRIVATE ${QUILVANE_RESOURCES}/QuilvaneWriter.rc)
  if(MSVC)
    # The linker writes the manifest and merges this one into it.
    target_sources(QuilvaneWriter PRIVATE ${QUILVANE_RESOURCES}/QuilvaneWriter.manifest)
  else()
    set_source_files_properties(${QUILVANE_RESOURCES}/QuilvaneWriter.rc PROPERTIES
      COMPILE_DEFINITIONS QUILVANE_EMBED_MANIFEST)
  endif()
endif()

include(GNUInstallDirs)
install(TARGETS QuilvaneWriter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} BUNDLE DESTINATION .)
if(UNIX AND NOT APPLE)
  install(FILES ${QUILVANE_RESOURCES}/QuilvaneWriter.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    RENAME quilvanewriter.desktop)
  install(FILES ${QUILVANE_RESOURCES}/QuilvaneWriter.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
    RENAME quilvanewriter.png)
endif()
