# The Debian package of the installed files (scripts/package runs cpack): what the
# install rules lay out (cmake/KtInstall.cmake and the deliverables' components), no
# more. Included after the components.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "halvox")
set(CPACK_PACKAGE_VENDOR "Halvox project")
# The build's own full version, which the crash-report folders carry too.
set(CPACK_PACKAGE_VERSION "${KT_VERSION}.${KT_BUILD_NUMBER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "softphone media offload: thin-client plug-in and media engine")
# CPack puts the summary first and indents the lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The plug-in libWendrel.so is loaded by the thin client of a virtual desktop;
it starts the media engine CitrixHalvox/Halvox, which carries the calls of the
softphone running on the desktop: RTP streams, the local audio devices, echo
cancellation, DTMF.")
set(KT_PACKAGE_MAINTAINER "Halvox maintainers <halvox-maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Runtime dependencies from the binaries' own needs (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The engine's devices come from a pulse server; a full core ("FullCrashDump") is
# written by gdb's gcore.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb")
# The settings are dpkg configuration files: kept when changed, removed on purge.
set(kt_conffiles "${CMAKE_BINARY_DIR}/packaging/conffiles")
get_filename_component(kt_conf_abs "/usr/${KT_CONF_INSTALL_DIR}" ABSOLUTE)
file(WRITE "${kt_conffiles}" "${kt_conf_abs}/config.ini\n${kt_conf_abs}/CitrixHalvox/config.ini\n")
# CPack adds a postinst and a postrm that run ldconfig when a shared object lies below
# /usr/lib; ours lies in a private folder that the dynamic linker never searches, so they
# would do nothing. CPack (3.25) has no switch for them and leaves them out when the extra
# control files name a postinst and a postrm: these two names are of files that do not
# exist, so no maintainer script is shipped at all (cpack.log notes them as missing).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${kt_conffiles}"
    "${CMAKE_BINARY_DIR}/packaging/no-ldconfig/postinst" "${CMAKE_BINARY_DIR}/packaging/no-ldconfig/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Not stripped: the crash reports' stack traces read the line tables of the installed
# binaries.
set(CPACK_STRIP_FILES OFF)
include(CPack)
