# Makes ZIP from what BUILD installs, the same bytes from every build of one
# commit: the entries sorted by name, no folder entries, every file dated
# SOURCE_DATE_EPOCH in universal time with a fixed mode, and none of the
# builder's uid, gid or time zone stored (Info-ZIP's -X).
# Run as: cmake -DBUILD=... -DZIP=... -DEPOCH=... -P make-zip.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No SOURCE_DATE_EPOCH to date the zip's entries by")
endif()
set(stage ${BUILD}/zip-stage)
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${stage}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB entries RELATIVE ${stage} ${stage}/*)
list(SORT entries)
foreach(entry IN LISTS entries)
  if(entry MATCHES "\\.exe$")
    file(CHMOD ${stage}/${entry} FILE_PERMISSIONS OWNER_READ OWNER_WRITE
         OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD ${stage}/${entry} FILE_PERMISSIONS OWNER_READ OWNER_WRITE
         GROUP_READ WORLD_READ)
  endif()
endforeach()
execute_process(COMMAND touch -d @${EPOCH} ${entries}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                        zip -X -D -9 -q ${ZIP} ${entries}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
message(STATUS "Made ${ZIP}: ${entries}")
