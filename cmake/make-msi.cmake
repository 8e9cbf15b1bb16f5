# Makes the Windows installer MSI from what BUILD installs, with Debian's wixl
# from packaging/trimtool.wxs, the same bytes from every build of one commit.
# Run as: cmake -DBUILD=... -DMSI=... -DEPOCH=... -DVERSION=... -DARCH=x64|x86
#               -DSOURCE_DIR=... -P make-msi.cmake
#
# wixl 0.101 leaves three things to chance or to the builder's clock, which
# this script settles:
# - the cabinet inside stores each file's time of last change: every file is
#   dated SOURCE_DATE_EPOCH first, as in the zips;
# - the summary information's times of creation and last save are wixl's
#   clock: wixl runs under faketime, its clock stopped at SOURCE_DATE_EPOCH;
# - the package code (the summary's revision number) is a new random GUID on
#   each run: msibuild replaces it by one derived from what the package holds
#   (a name-based GUID, SHA-1, in the upgrade code's namespace), so that two
#   different packages never share one and one package always has the same.
# The product code is derived likewise from the version and the architecture:
# a new one for each version, as a major upgrade needs, and for each
# architecture, as the two are two products.
#
# wixl has no Environment element: msibuild imports the Environment table
# (packaging/trimtool-environment.idt) and schedules the two standard actions
# that write and remove its entries at the places that Windows Installer's
# own sequences give them. The row's name "=-*PATH" sets the system's (*)
# PATH at install (=) and takes the value back out at removal (-); its value
# "[~];[INSTALLDIR]" appends the install folder to what is there.
cmake_minimum_required(VERSION 3.25)
foreach(variable BUILD MSI VERSION ARCH SOURCE_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make-msi.cmake needs -D${variable}=...")
  endif()
endforeach()
if(NOT EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No SOURCE_DATE_EPOCH to date the installer by")
endif()
if(ARCH STREQUAL "x64")
  set(template "x64;1033")
elseif(ARCH STREQUAL "x86")
  set(template "Intel;1033")
else()
  message(FATAL_ERROR "No installer for the architecture '${ARCH}'")
endif()
foreach(tool wixl msibuild faketime)
  find_program(${tool}_program ${tool})
  if(NOT ${tool}_program)
    message(FATAL_ERROR "${tool} is missing (Debian packages wixl, msitools "
                        "and faketime): scripts/install-deps installs them")
  endif()
endforeach()

# Paths may be given relative to the working folder.
file(REAL_PATH ${BUILD} BUILD)
file(REAL_PATH ${SOURCE_DIR} SOURCE_DIR)
cmake_path(ABSOLUTE_PATH MSI)

set(wxs ${SOURCE_DIR}/packaging/trimtool.wxs)
set(idt ${SOURCE_DIR}/packaging/trimtool-environment.idt)
file(READ ${wxs} source)
if(NOT source MATCHES "UpgradeCode=\"([0-9A-F-]+)\"")
  message(FATAL_ERROR "${wxs} names no upgrade code")
endif()
set(upgrade_code ${CMAKE_MATCH_1})

set(stage ${BUILD}/msi-stage)
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${stage}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB entries RELATIVE ${stage} ${stage}/*)
list(SORT entries)
execute_process(COMMAND touch -d @${EPOCH} ${entries}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)

string(UUID product_code NAMESPACE ${upgrade_code}
       NAME "trimtool ${VERSION} ${ARCH}" TYPE SHA1 UPPER)
set(content "${ARCH} ${VERSION} ${EPOCH}")
foreach(file IN LISTS entries)
  file(SHA256 ${stage}/${file} hash)
  string(APPEND content " ${file} ${hash}")
endforeach()
foreach(file ${wxs} ${idt} ${CMAKE_CURRENT_LIST_FILE})
  file(SHA256 ${file} hash)
  string(APPEND content " ${hash}")
endforeach()
string(UUID package_code NAMESPACE ${upgrade_code} NAME "${content}"
       TYPE SHA1 UPPER)

set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
string(TIMESTAMP stopped_clock "%Y-%m-%d %H:%M:%S" UTC)
cmake_path(GET MSI FILENAME msi_name)
set(unfinished ${stage}/${msi_name})
# wixl finds the files by the names the source gives, in its working folder.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC NO_FAKE_STAT=1
          ${faketime_program} -f "${stopped_clock}"
          ${wixl_program} -a ${ARCH} -D Arch=${ARCH} -D Version=${VERSION}
          -D ProductCode=${product_code} -o ${unfinished} ${wxs}
  WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
# msibuild imports a table by its file's name in the working folder. Its -s
# must come last: it steps over its four arguments wrongly, and any option
# after them is taken for a stray argument.
file(COPY_FILE ${idt} ${stage}/Environment.idt)
execute_process(
  COMMAND ${msibuild_program} ${msi_name}
          -i Environment.idt
          -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
          -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
          -s trimtool "The trimtool developers" "${template}" "{${package_code}}"
  WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${unfinished} ${MSI})
file(REMOVE_RECURSE ${stage})
message(STATUS "Made ${MSI}: ${entries}, product code {${product_code}}")
