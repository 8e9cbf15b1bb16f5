# What a release installs and packs, all from the project's one version: on
# POSIX the program, its man page, the licence and the changelog, packed by
# CPack as a Debian package (the `package` target) with lintian's overrides
# added; on Windows the program,
# README.txt and LICENSE.txt, packed as a zip (the `zip` target) and as an
# installer (the `msi` target).
include(GNUInstallDirs)

# Builds of the same commit date what they make alike: by SOURCE_DATE_EPOCH
# where it is given, else by the last commit, else by the day of the build.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE commit_time RESULT_VARIABLE git_result
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
string(TIMESTAMP TRIMTOOL_RELEASE_DATE "%Y-%m-%d" UTC)

# The changelog's latest entry is the version being built.
file(STRINGS ${CMAKE_SOURCE_DIR}/doc/changelog latest_entry LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
if(NOT latest_entry MATCHES "^trimtool \\(${version_pattern}\\) ")
  message(FATAL_ERROR
    "doc/changelog's latest entry is \"${latest_entry}\", not ${PROJECT_VERSION}")
endif()

file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/README.md
             ${CMAKE_SOURCE_DIR}/doc/third-party-posix.txt
             ${CMAKE_SOURCE_DIR}/doc/third-party-win32.txt)

if(WIN32)
  # One folder holds it all: the program, README.txt (the README's part for
  # users, made plain text for Windows) and LICENSE.txt, with the line ends
  # that Windows' editors expect.
  include(${CMAKE_CURRENT_LIST_DIR}/windows-readme.cmake)
  file(READ ${CMAKE_SOURCE_DIR}/README.md readme)
  trimtool_windows_readme("${readme}" readme)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/README.txt CONTENT "${readme}"
       @ONLY NEWLINE_STYLE CRLF)
  file(READ ${CMAKE_SOURCE_DIR}/doc/third-party-win32.txt third_party)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/LICENSE.txt
       CONTENT "${licence}${third_party}" @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS trimtool RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt
          DESTINATION .)

  # The zip is made by hand: CPack's takes the order of its entries from the
  # file system and stores the builder's uid and time zone.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(zip_name trimtool-${PROJECT_VERSION}-win64.zip)
  else()
    set(zip_name trimtool-${PROJECT_VERSION}-win32.zip)
  endif()
  add_custom_target(zip
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR}
            -DZIP=${CMAKE_BINARY_DIR}/${zip_name}
            -DEPOCH=$ENV{SOURCE_DATE_EPOCH}
            -P ${CMAKE_SOURCE_DIR}/cmake/make-zip.cmake
    DEPENDS trimtool VERBATIM)

  # The installer: the same three files in a folder of Program Files (the
  # 32-bit one for the 32-bit program), that folder on the system's PATH.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(msi_arch x64)
    set(msi_name trimtool-${PROJECT_VERSION}-win64.msi)
  else()
    set(msi_arch x86)
    set(msi_name trimtool-${PROJECT_VERSION}-win32.msi)
  endif()
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR}
            -DMSI=${CMAKE_BINARY_DIR}/${msi_name}
            -DEPOCH=$ENV{SOURCE_DATE_EPOCH} -DVERSION=${PROJECT_VERSION}
            -DARCH=${msi_arch} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/make-msi.cmake
    DEPENDS trimtool VERBATIM)
else()
  configure_file(${CMAKE_SOURCE_DIR}/doc/trimtool.1.in
                 ${CMAKE_BINARY_DIR}/trimtool.1 @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/doc/changelog
                 ${CMAKE_BINARY_DIR}/changelog COPYONLY)
  file(READ ${CMAKE_SOURCE_DIR}/doc/third-party-posix.txt third_party)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/copyright
       CONTENT "${licence}${third_party}" @ONLY)
  # Compressed as Debian's policy asks: at the most, with no name or time.
  foreach(document trimtool.1 changelog)
    add_custom_command(OUTPUT ${document}.gz
      COMMAND gzip -9 -n -k -f ${document}
      DEPENDS ${CMAKE_BINARY_DIR}/${document}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
  endforeach()
  add_custom_target(documents ALL DEPENDS trimtool.1.gz changelog.gz)

  install(TARGETS trimtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/trimtool.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_PACKAGE_NAME trimtool)
  set(CPACK_PACKAGE_VENDOR "The trimtool developers")
  set(CPACK_PACKAGE_CONTACT "The trimtool developers <trimtool@example.org>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "cut a file down to the length its own length field declares")
  set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
  # Not the umask of whoever builds: the same modes in every package.
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # CPack asks dpkg for the architecture, which is the building machine's:
  # a cross build names the one it builds for.
  if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    else()
      message(FATAL_ERROR
        "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Whatever shared library the program needs becomes a dependency; linked
  # statically, it needs none.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
  # lintian's overrides go into the package only: an install from source has
  # no use for them.
  set(CPACK_TRIMTOOL_LINTIAN_OVERRIDES
      ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/add-package-files.cmake)
  set(CPACK_POST_BUILD_SCRIPTS
      ${CMAKE_SOURCE_DIR}/cmake/settle-installed-size.cmake)
  set(CPACK_PACKAGE_DESCRIPTION
"trimtool FILE reads the length field of FILE (two bytes at offsets 2273
and 2274, counting 256-byte blocks) and replaces the file by exactly the part
it declares. The replacement is flushed to disk and renamed over the file in
one step, with the file's mode, owner, ACL and extended attributes; any
failure leaves the file as it was and is reported on standard error.")
  include(CPack)
endif()
