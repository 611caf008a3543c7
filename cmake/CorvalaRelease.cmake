# What a shipped bundle carries beyond its payloads: a version resource and,
# when a certificate is given, an Authenticode signature.

# File properties of every bundle, shown by Windows in the file's details.
set(CORVALA_VERSION "" CACHE STRING
    "File and product version, one to four numbers (1.0.1925); empty: the project's version")
set(CORVALA_PRODUCT_NAME "Corvala" CACHE STRING "Product name of the version resource")
set(CORVALA_COMPANY_NAME "Brightmoor" CACHE STRING "Maker's name of the version resource")
set(CORVALA_FILE_DESCRIPTION "Corvala Installer" CACHE STRING
    "File description of the version resource, shown by Task Manager and elevation prompts")
set(CORVALA_COPYRIGHT "Copyright (C) Brightmoor" CACHE STRING
    "Copyright notice of the version resource")
set(CORVALA_ORIGINAL_FILENAME "" CACHE STRING
    "Original file name of the version resource; empty: the bundle's own file name")

# Code signing. Only the NAME of the password's environment variable is a
# setting: the password is read from the environment when the bundle is
# signed and is never written to the cache, a build file or a command line.
set(CORVALA_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the code-signing certificate and key; empty: the bundle is not signed")
set(CORVALA_SIGN_PASSWORD_ENV "" CACHE STRING
    "Name of the environment variable that holds the PKCS#12 password when the bundle is built")
set(CORVALA_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp server for the signature; empty: no timestamp")
find_program(CORVALA_OSSLSIGNCODE osslsigncode DOC "Authenticode signing tool")

# corvala_version(<prefix> <setting> <version>): <prefix>_NUMBERS for
# FILEVERSION (1,0,1925,0), <prefix>_TEXT (1.0.1925.0) and <prefix>_BUILD,
# the third number (1925): the build of the extension that the bundle
# installs, which it compares with the installed build. A version that is
# not one to four numbers stops the configuration, naming <setting>.
function(corvala_version prefix setting version)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "${setting}: \"${version}\" is not one to four numbers "
                        "separated by dots")
  endif()
  # The texts are written as given and the numbers as read: 01 would be 1 in
  # one and 01 in the other.
  if(version MATCHES "(^|\\.)0[0-9]")
    message(FATAL_ERROR "${setting}: \"${version}\" has a number with a leading zero; "
                        "write it without")
  endif()
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  foreach(part IN LISTS parts)
    if(part GREATER 65535)
      message(FATAL_ERROR "${setting}: each number of \"${version}\" must be at most 65535")
    endif()
  endforeach()
  list(JOIN parts "," numbers)
  list(JOIN parts "." text)
  list(GET parts 2 build)
  set(${prefix}_NUMBERS ${numbers} PARENT_SCOPE)
  set(${prefix}_TEXT ${text} PARENT_SCOPE)
  set(${prefix}_BUILD ${build} PARENT_SCOPE)
endfunction()

if(CORVALA_VERSION STREQUAL "")
  set(corvala_version ${PROJECT_VERSION})
else()
  set(corvala_version ${CORVALA_VERSION})
endif()
corvala_version(CORVALA_VERSION CORVALA_VERSION "${corvala_version}")

foreach(setting CORVALA_PRODUCT_NAME CORVALA_COMPANY_NAME CORVALA_FILE_DESCRIPTION
                CORVALA_COPYRIGHT CORVALA_ORIGINAL_FILENAME)
  if(${setting} MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${setting}: \"${${setting}}\" contains a quote or backslash")
  endif()
endforeach()
# The version resource's lengths are 16-bit byte counts, and its UTF-16 texts
# share the 65 535 bytes of the whole resource: six texts of at most 4096
# bytes of UTF-8 each (at most 4096 UTF-16 characters) fit with the others.
set(CORVALA_VERSION_TEXT_LIMIT 4096)
foreach(setting CORVALA_PRODUCT_NAME CORVALA_COMPANY_NAME CORVALA_FILE_DESCRIPTION
                CORVALA_COPYRIGHT CORVALA_ORIGINAL_FILENAME CORVALA_SUPPORT_URL)
  string(LENGTH "${${setting}}" length)
  if(length GREATER CORVALA_VERSION_TEXT_LIMIT)
    message(FATAL_ERROR "${setting} is ${length} bytes long; a text of the version resource can be "
                        "at most ${CORVALA_VERSION_TEXT_LIMIT} bytes (UTF-8)")
  endif()
endforeach()
foreach(setting CORVALA_PRODUCT_NAME CORVALA_COMPANY_NAME CORVALA_FILE_DESCRIPTION)
  if(${setting} STREQUAL "")
    message(FATAL_ERROR "${setting} must not be empty")
  endif()
endforeach()

# corvala_on_off(<variable> <value>): <variable> becomes ON when <value> is
# one of CMake's true words, OFF otherwise: how the version resource and the
# tests spell a setting.
function(corvala_on_off variable value)
  if(value)
    set(${variable} ON PARENT_SCOPE)
  else()
    set(${variable} OFF PARENT_SCOPE)
  endif()
endfunction()

# corvala_finish_bundle(<target> EXIT_CODES <ON|OFF> LOG <ON|OFF>
#                       VERSION <version> PACKAGE_ID <identifier>
#                       [WAIT_LIMIT <seconds>]): the parts every bundle
# shares beyond its payloads: the engine's runtime and flags, whether its
# entry exits with the run's outcome and logs every run, how long its silent
# runs wait for another run (CORVALA_WAIT_LIMIT's when not given), the build
# it installs (VERSION's third number) and the package identifier its
# uninstall names (bundle_identity.h, which its entry includes), and the
# version resource, named after the bundle's file unless
# CORVALA_ORIGINAL_FILENAME says otherwise; its CorvalaExitCodes and
# CorvalaLog texts say ON or OFF, CorvalaWaitLimit the seconds, and
# CorvalaSupportUrl and CorvalaPackageId are the support address and the
# identifier compiled into the engine, so that the inspector can report them.
function(corvala_finish_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXIT_CODES;LOG;VERSION;PACKAGE_ID;WAIT_LIMIT" "")
  if(NOT DEFINED arg_WAIT_LIMIT)
    set(arg_WAIT_LIMIT ${CORVALA_WAIT_LIMIT_CHECKED})
  endif()
  set(CORVALA_WAIT_LIMIT_RC ${arg_WAIT_LIMIT})
  corvala_version(CORVALA_VERSION VERSION "${arg_VERSION}")
  set(CORVALA_PACKAGE_ID_RC "${arg_PACKAGE_ID}")
  configure_file(${CMAKE_SOURCE_DIR}/res/bundle_identity.h.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}.res/bundle_identity.h @ONLY)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
  corvala_engine_program(${target})
  corvala_on_off(CORVALA_EXIT_CODES_RC "${arg_EXIT_CODES}")
  corvala_on_off(CORVALA_LOG_RC "${arg_LOG}")
  target_compile_definitions(${target} PRIVATE CORVALA_EXIT_CODES=$<BOOL:${arg_EXIT_CODES}>
    CORVALA_LOG=$<BOOL:${arg_LOG}> CORVALA_WAIT_LIMIT=${arg_WAIT_LIMIT}u)
  if(CORVALA_ORIGINAL_FILENAME STREQUAL "")
    set(CORVALA_ORIGINAL_FILENAME_RC "${target}.exe")
  else()
    set(CORVALA_ORIGINAL_FILENAME_RC "${CORVALA_ORIGINAL_FILENAME}")
  endif()
  set(CORVALA_INTERNAL_NAME_RC "${target}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.res/version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/res/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# corvala_sign_bundle(<target>): signs the linked bundle in place when
# CORVALA_SIGN_PKCS12 is set, and otherwise says that it is not signed.
function(corvala_sign_bundle target)
  if(CORVALA_SIGN_PKCS12 STREQUAL "")
    if(NOT CORVALA_SIGN_PASSWORD_ENV STREQUAL "")
      message(FATAL_ERROR "CORVALA_SIGN_PASSWORD_ENV is set but CORVALA_SIGN_PKCS12 is not")
    endif()
    message(STATUS "${target}: not signed (set CORVALA_SIGN_PKCS12 and CORVALA_SIGN_PASSWORD_ENV to sign)")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E echo "$<TARGET_FILE_NAME:${target}> is not signed"
      VERBATIM)
    return()
  endif()

  get_filename_component(pkcs12 "${CORVALA_SIGN_PKCS12}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  if(NOT EXISTS "${pkcs12}" OR IS_DIRECTORY "${pkcs12}")
    message(FATAL_ERROR "CORVALA_SIGN_PKCS12: \"${pkcs12}\" does not exist")
  endif()
  if(NOT CORVALA_SIGN_PASSWORD_ENV MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "CORVALA_SIGN_PASSWORD_ENV must be the name of an environment variable "
                        "(letters, digits and underscores), not the password")
  endif()
  if(NOT DEFINED ENV{${CORVALA_SIGN_PASSWORD_ENV}})
    message(WARNING "The environment variable ${CORVALA_SIGN_PASSWORD_ENV} is not set now; it "
                    "must hold the PKCS#12 password when ${target} is built")
  endif()
  if(NOT CORVALA_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (Debian package osslsigncode)")
  endif()

  # The signature's texts reach the signing step in a file, one a line: on
  # the command line make would expand a "$(...)" in them and ";" split them.
  foreach(setting CORVALA_PRODUCT_NAME CORVALA_SUPPORT_URL CORVALA_SIGN_TIMESTAMP_URL)
    if(${setting} MATCHES "\n")
      message(FATAL_ERROR "${setting}: \"${${setting}}\" holds a line break")
    endif()
  endforeach()
  set(texts ${CMAKE_CURRENT_BINARY_DIR}/${target}.res/signature-texts.txt)
  file(WRITE ${texts}
    "${CORVALA_PRODUCT_NAME}\n${CORVALA_SUPPORT_URL}\n${CORVALA_SIGN_TIMESTAMP_URL}\n")
  message(STATUS "${target}: signed after linking with ${pkcs12}, password from "
                 "$${CORVALA_SIGN_PASSWORD_ENV}")
  # A renewed certificate in the same file signs the bundle again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${pkcs12}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/sign-bundle.sh
            --osslsigncode "${CORVALA_OSSLSIGNCODE}" --pkcs12 "${pkcs12}"
            --password-env "${CORVALA_SIGN_PASSWORD_ENV}" --texts ${texts} "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()
