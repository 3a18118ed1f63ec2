# Run by cpack once it has installed the files into its staging folder and
# before it packs them (CPACK_PRE_BUILD_SCRIPTS). The folders there were made
# under the builder's umask (0700 under umask 077; CMake's default folder
# permissions are masked by it too), and the package takes their modes: every
# folder becomes 0755. The files have theirs from install() already.
file(CHMOD_RECURSE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                           WORLD_EXECUTE)
