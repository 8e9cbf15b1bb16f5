# Run by CPack after it has made the Debian package: gives the package an
# Installed-Size that its content alone settles, and packs it again with
# dpkg-deb, which sorts and dates the entries by SOURCE_DATE_EPOCH. CPack
# adds the folders' sizes as the building file system reports them (4 KiB
# each on ext4, a few bytes on tmpfs), so the same package built on another
# kind of file system would differ in that one field. Counted as
# dpkg-gencontrol counts: each file's size in KiB, rounded up, and 1 for
# every other entry.
cmake_minimum_required(VERSION 3.25)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree}
                  COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
  set(kibibytes 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_DIRECTORY ${tree}/${entry} OR IS_SYMLINK ${tree}/${entry})
      math(EXPR kibibytes "${kibibytes} + 1")
    else()
      file(SIZE ${tree}/${entry} bytes)
      math(EXPR kibibytes "${kibibytes} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()

  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n"
         "\nInstalled-Size: ${kibibytes}\n" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  file(REMOVE ${package})
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree}
                          ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
  message(STATUS "${package}: Installed-Size ${kibibytes}")
endforeach()
