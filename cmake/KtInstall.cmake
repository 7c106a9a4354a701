# Installation layout of the two deliverables.
#
# The programs find everything beside themselves: the engine is CitrixHalvox/Halvox in
# the plug-in's folder, the crash report writer lies beside each deliverable, and each
# reads "config.ini" (and the "debug.mode" marker) from its own folder. So both live in
# one private folder, <prefix>/lib/halvox. Their "config.ini" files are the deployer's
# settings: they lie in /etc/halvox (dpkg keeps edits there across upgrades) and the
# program folders hold links to them, absolute as Debian has links between top-level
# folders. Nothing of the tests, tools or benchmarks is installed.
#
# `cmake --install <build> --prefix /usr` (with DESTDIR for a scratch root) lays it out;
# `cpack` in the build folder (scripts/package) makes the .deb. Installing builds
# nothing: scripts/package builds the deliverables' targets first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Installation prefix" FORCE)
endif()
set(KT_INSTALL_DIR "lib/halvox" CACHE STRING "Folder of the plug-in, below the prefix")
# With the prefix /usr the settings go to /etc ("../etc" below it), as Debian has it;
# with any other prefix to <prefix>/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kt_conf_default "../etc/halvox")
else()
  set(kt_conf_default "etc/halvox")
endif()
set(KT_CONF_INSTALL_DIR "${kt_conf_default}" CACHE STRING "Folder of the settings, below the prefix")
set(KT_ENGINE_INSTALL_DIR "${KT_INSTALL_DIR}/CitrixHalvox")

# kt_install_config(<program folder below the prefix> <settings folder below the prefix> <file>)
# Installs <file> as <settings folder>/config.ini and links <program folder>/config.ini
# to it by its absolute path where the package puts it (DESTDIR is a staging root).
function(kt_install_config prog_dir conf_dir file)
  install(FILES ${file} DESTINATION ${conf_dir} RENAME config.ini
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(CODE "
    get_filename_component(kt_target \"\${CMAKE_INSTALL_PREFIX}/${conf_dir}/config.ini\" ABSOLUTE)
    get_filename_component(kt_prog \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${prog_dir}\" ABSOLUTE)
    message(STATUS \"Installing: \${kt_prog}/config.ini -> \${kt_target}\")
    file(MAKE_DIRECTORY \"\${kt_prog}\")
    file(REMOVE \"\${kt_prog}/config.ini\")
    file(CREATE_LINK \"\${kt_target}\" \"\${kt_prog}/config.ini\" SYMBOLIC)")
endfunction()

# The whole system's settings; the engine's own settings in its folder.
kt_install_config(${KT_INSTALL_DIR} ${KT_CONF_INSTALL_DIR} ${PROJECT_SOURCE_DIR}/packaging/plugin-config.ini)
kt_install_config(${KT_ENGINE_INSTALL_DIR} ${KT_CONF_INSTALL_DIR}/CitrixHalvox
                  ${PROJECT_SOURCE_DIR}/packaging/engine-config.ini)
