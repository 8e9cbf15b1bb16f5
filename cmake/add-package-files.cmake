# Run by CPack after it has installed the release into its staging folder and
# before it packs it: adds what only the Debian package carries, not an
# install of its own (`cmake --install`): lintian's overrides.
cmake_minimum_required(VERSION 3.25)
set(overrides ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
file(COPY_FILE ${CPACK_TRIMTOOL_LINTIAN_OVERRIDES} ${overrides}/trimtool)
file(CHMOD ${overrides}/trimtool PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ)
