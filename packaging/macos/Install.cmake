# The macOS layout of an installation, as the package (build-pkg.sh) lays it out:
#   /Applications/Kestrova/client/KestrovaPrint.app      the client, and inside it:
#     Contents/MacOS/KestrovaService, kestrova-settings  the service and the settings tool, so that
#                                                       macdeployqt deploys their Qt, QtKeychain
#                                                       and OpenSSL into the bundle with the client's
#     Contents/Resources/kestrova-service-run           the service's launchd start script
#   /Library/LaunchAgents/com.kestrova.service.plist    starts the service in every GUI session
#   <cups-config --serverbin>/backend/kestrova          the CUPS backend, root, 0700
#   /Library/Printers/PPDs/Contents/Resources/Kestrova.ppd
#   /Users/Shared/Kestrova/spool                        the spool folder, root, 0711
# Included by packaging/CMakeLists.txt when KESTROVA_PACKAGE_LAYOUT is "macos"; a Linux test
# includes it too, with stand-in programs, and checks the tree it installs.
#
# Expects: KESTROVA_CLIENT_PATH (the bundle), KESTROVA_SPOOL_DIR, KESTROVA_CUPS_BACKEND_DIR,
# KESTROVA_MACOS_PPD_DIR, KESTROVA_BUNDLE_IDENTIFIER; the targets KestrovaService, KestrovaPrint,
# kestrova_backend and (optional) kestrova-settings.

set(_mac_here "${CMAKE_CURRENT_LIST_DIR}")
set(_mac_out "${CMAKE_CURRENT_BINARY_DIR}/macos")
get_filename_component(_mac_client_dir "${KESTROVA_CLIENT_PATH}" DIRECTORY)
get_filename_component(_mac_client_bundle "${KESTROVA_CLIENT_PATH}" NAME)
if(NOT KESTROVA_CLIENT_PATH MATCHES "^/.+\\.app$")
  message(FATAL_ERROR "${KESTROVA_CLIENT_PATH}: on macOS the client path names the client bundle (.app)")
endif()
set(_mac_programs "${KESTROVA_CLIENT_PATH}/Contents/MacOS")
set(_mac_resources "${KESTROVA_CLIENT_PATH}/Contents/Resources")
set(KESTROVA_SERVICE_INSTALLED "${_mac_programs}/KestrovaService")
set(KESTROVA_SERVICE_RUN_INSTALLED "${_mac_resources}/kestrova-service-run")
string(REGEX REPLACE "^/" "" KESTROVA_CLIENT_PATH_IN_ROOT "${KESTROVA_CLIENT_PATH}")

# The client bundle. Off macOS (the layout test) there are no bundles: the program lands where
# the bundle keeps it.
install(TARGETS KestrovaPrint
  BUNDLE DESTINATION "${_mac_client_dir}" COMPONENT kestrova
  RUNTIME DESTINATION "${KESTROVA_CLIENT_PATH}/Contents/MacOS" COMPONENT kestrova)

# The service and the settings tool go into the bundle after it (build-pkg.sh names each to
# macdeployqt with -executable=, which must list every program in Contents/MacOS).
install(TARGETS KestrovaService RUNTIME DESTINATION "${_mac_programs}" COMPONENT kestrova)
if(TARGET kestrova-settings)
  install(TARGETS kestrova-settings RUNTIME DESTINATION "${_mac_programs}" COMPONENT kestrova)
endif()
configure_file("${_mac_here}/kestrova-service-run.in" "${_mac_out}/kestrova-service-run" @ONLY)
install(PROGRAMS "${_mac_out}/kestrova-service-run" DESTINATION "${_mac_resources}"
  COMPONENT kestrova)
# pkgbuild's component plist (build-pkg.sh): the bundle is not relocatable.
configure_file("${_mac_here}/component.plist.in" "${_mac_out}/component.plist" @ONLY)

# launchd refuses an agent's plist that others may write.
configure_file("${_mac_here}/com.kestrova.service.plist.in" "${_mac_out}/com.kestrova.service.plist"
  @ONLY)
install(FILES "${_mac_out}/com.kestrova.service.plist" DESTINATION /Library/LaunchAgents
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT kestrova)

# cupsd runs a backend without group or world rights as root.
install(TARGETS kestrova_backend RUNTIME DESTINATION "${KESTROVA_CUPS_BACKEND_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT kestrova)
install(FILES "${_mac_here}/../cups/kestrova.ppd" DESTINATION "${KESTROVA_MACOS_PPD_DIR}"
  RENAME Kestrova.ppd PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT kestrova)

file(MAKE_DIRECTORY "${_mac_out}/empty/spool")
install(DIRECTORY "${_mac_out}/empty/spool/" DESTINATION "${KESTROVA_SPOOL_DIR}"
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE
  COMPONENT kestrova)

# The package's pre- and postinstall scripts, for build-pkg.sh to hand to pkgbuild: they set up
# the spool folder installed above (every folder of ours on its path root's) and share one way
# of finding the GUI sessions.
if(NOT KESTROVA_SPOOL_DIR MATCHES "^/[A-Za-z0-9._+-]+(/[A-Za-z0-9._+-]+)+$")
  message(FATAL_ERROR "${KESTROVA_SPOOL_DIR}: the spool folder must be an absolute path of at "
                      "least two levels, of letters, digits and ._+-")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_mac_here}/scripts/gui-sessions.sh"
  "${_mac_here}/scripts/spool-path.sh")
file(READ "${_mac_here}/scripts/gui-sessions.sh" KESTROVA_GUI_SESSIONS)
string(STRIP "${KESTROVA_GUI_SESSIONS}" KESTROVA_GUI_SESSIONS)
file(READ "${_mac_here}/scripts/spool-path.sh" KESTROVA_SPOOL_PATH)
string(STRIP "${KESTROVA_SPOOL_PATH}" KESTROVA_SPOOL_PATH)
foreach(_script preinstall postinstall)
  configure_file("${_mac_here}/scripts/${_script}.in" "${_mac_out}/scripts/${_script}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()
