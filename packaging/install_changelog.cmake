# Run at install time (cmake --install, cpack): writes the Debian changelog,
# whose newest entry is signed by HARBOR_PACKAGE_MAINTAINER, compresses it as
# Debian wants (gzip -9n: best compression, no name or time stamp inside) and
# installs it as HARBOR_CHANGELOG_DESTINATION/changelog.gz.
# Written at install time, not at configure time, so that
#   cpack -D "CPACK_PACKAGE_CONTACT=Jane Doe <jane@example.org>" \
#         -D "CPACK_CUSTOM_INSTALL_VARIABLES=HARBOR_PACKAGE_MAINTAINER=Jane Doe <jane@example.org>"
# packages for another maintainer without configuring the build again.
# Expects HARBOR_CHANGELOG_TEMPLATE, HARBOR_CHANGELOG_WORK_DIR,
# HARBOR_CHANGELOG_DESTINATION, HARBOR_GZIP and HARBOR_CONFIGURED_MAINTAINER.

if(NOT DEFINED HARBOR_PACKAGE_MAINTAINER)
  set(HARBOR_PACKAGE_MAINTAINER "${HARBOR_CONFIGURED_MAINTAINER}")
endif()

# A folder of its own for each run: packages may be made side by side.
string(RANDOM LENGTH 12 run)
set(work "${HARBOR_CHANGELOG_WORK_DIR}/${run}")
file(MAKE_DIRECTORY "${work}")
configure_file("${HARBOR_CHANGELOG_TEMPLATE}" "${work}/changelog" @ONLY)
execute_process(COMMAND "${HARBOR_GZIP}" -9n "${work}/changelog" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "gzip could not compress the changelog: ${gzip_result}")
endif()
file(INSTALL "${work}/changelog.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${HARBOR_CHANGELOG_DESTINATION}")
file(REMOVE_RECURSE "${work}")
