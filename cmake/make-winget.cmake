# Makes the release's manifest for winget, Windows' package manager: its
# three files (version, installer and default locale, schema 1.6.0) in OUT,
# from the two MSIs in DIST, each with its SHA-256 and its product and
# upgrade codes as read from it, for MSIs published under the address URL
# (winget downloads each from there and checks it against its hash).
# Run as: cmake -DDIST=... -DVERSION=... -DEPOCH=... -DURL=... -DOUT=...
#               -P make-winget.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable DIST VERSION OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make-winget.cmake needs -D${variable}=...")
  endif()
endforeach()
if(NOT URL MATCHES "^https?://")
  message(FATAL_ERROR "No address to publish the MSIs at: '${URL}'")
endif()
if(NOT EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No SOURCE_DATE_EPOCH to date the release by")
endif()
find_program(msiinfo_program msiinfo)
if(NOT msiinfo_program)
  message(FATAL_ERROR "msiinfo is missing (Debian package msitools)")
endif()

# The name winget knows the package by: publisher, then product.
set(id trimtool.trimtool)
set(schema 1.6.0)
string(REGEX REPLACE "/$" "" URL "${URL}")
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
string(TIMESTAMP release_date "%Y-%m-%d" UTC)

set(installers "")
foreach(pair "x86 win32" "x64 win64")
  separate_arguments(pair)
  list(GET pair 0 architecture)
  list(GET pair 1 suffix)
  set(msi_name trimtool-${VERSION}-${suffix}.msi)
  set(msi ${DIST}/${msi_name})
  execute_process(COMMAND ${msiinfo_program} export ${msi} Property
                  OUTPUT_VARIABLE properties COMMAND_ERROR_IS_FATAL ANY)
  foreach(code ProductCode UpgradeCode)
    if(NOT properties MATCHES "\n${code}\t({[0-9A-F-]+})")
      message(FATAL_ERROR "${msi} has no ${code}")
    endif()
    set(${code} ${CMAKE_MATCH_1})
  endforeach()
  file(SHA256 ${msi} hash)
  string(TOUPPER ${hash} hash)
  string(APPEND installers
"- Architecture: ${architecture}
  InstallerUrl: ${URL}/${msi_name}
  InstallerSha256: ${hash}
  ProductCode: '${ProductCode}'
  AppsAndFeaturesEntries:
  - DisplayName: trimtool
    Publisher: The trimtool developers
    DisplayVersion: ${VERSION}
    ProductCode: '${ProductCode}'
    UpgradeCode: '${UpgradeCode}'
")
endforeach()

set(header "# Made by cmake/make-winget.cmake from the release's MSIs.")
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/${id}.yaml
"${header}
# yaml-language-server: $schema=https://aka.ms/winget-manifest.version.${schema}.schema.json
PackageIdentifier: ${id}
PackageVersion: ${VERSION}
DefaultLocale: en-US
ManifestType: version
ManifestVersion: ${schema}
")
# The MSIs install per machine and ask for elevation themselves; a newer
# one replaces an older one (its major upgrade), so winget just installs it.
file(WRITE ${OUT}/${id}.installer.yaml
"${header}
# yaml-language-server: $schema=https://aka.ms/winget-manifest.installer.${schema}.schema.json
PackageIdentifier: ${id}
PackageVersion: ${VERSION}
InstallerType: msi
Scope: machine
InstallModes:
- interactive
- silent
- silentWithProgress
UpgradeBehavior: install
ElevationRequirement: elevatesSelf
Commands:
- trimtool
ReleaseDate: ${release_date}
Installers:
${installers}ManifestType: installer
ManifestVersion: ${schema}
")
file(WRITE ${OUT}/${id}.locale.en-US.yaml
"${header}
# yaml-language-server: $schema=https://aka.ms/winget-manifest.defaultLocale.${schema}.schema.json
PackageIdentifier: ${id}
PackageVersion: ${VERSION}
PackageLocale: en-US
Publisher: The trimtool developers
PackageName: trimtool
License: MIT
ShortDescription: Cuts a file down to the length that its own length field declares.
ManifestType: defaultLocale
ManifestVersion: ${schema}
")
message(STATUS "Made the winget manifest of trimtool ${VERSION} in ${OUT}")
