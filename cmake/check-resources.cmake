# Fails unless PROGRAM carries the manifest (resource type 24, id 1) that
# makes UTF-8 its code page and has it run as invoker, and a version resource
# (type 16) with the product name and VERSION.
# Run as: cmake -DOBJDUMP=... -DPROGRAM=... -DVERSION=... -P check-resources.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/read-program-headers.cmake)
if(NOT headers MATCHES "Entry: ID: 0x000018[^\n]*\n[^\n]*\n[^\n]*Entry: ID: 0x000001")
  message(FATAL_ERROR "${PROGRAM} has no manifest resource")
endif()
if(NOT headers MATCHES "Entry: ID: 0x000010")
  message(FATAL_ERROR "${PROGRAM} has no version resource")
endif()

file(READ ${PROGRAM} bytes HEX)
# Finds `text` in the program, as bytes or (UTF16) as UTF-16 LE.
function(expect_text text utf16)
  string(HEX "${text}" hex)
  if(utf16)
    string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  endif()
  string(FIND "${bytes}" "${hex}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} lacks \"${text}\"")
  endif()
  message(STATUS "carries \"${text}\"")
endfunction()
expect_text("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>" OFF)
expect_text("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>" OFF)
expect_text("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>" OFF)
expect_text("8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a" OFF)
expect_text("ProductName" ON)
expect_text("trimtool" ON)
expect_text("${VERSION}" ON)
