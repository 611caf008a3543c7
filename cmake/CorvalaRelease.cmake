# What a shipped bundle carries beyond its payloads: a version resource and,
# when a certificate is given, an Authenticode signature. The assembler
# checks the version resource's settings (tools/bundle_settings.py).

# File properties of every bundle, shown by Windows in the file's details.
set(CORVALA_VERSION "" CACHE STRING
    "File and product version, one to four numbers (1.0.1925); empty: the project's version")
# Empty: the defaults of tools/bundle_settings.py.
set(CORVALA_PRODUCT_NAME "" CACHE STRING "Product name of the version resource; empty: Corvala's")
set(CORVALA_COMPANY_NAME "" CACHE STRING "Maker's name of the version resource; empty: Brightmoor's")
set(CORVALA_FILE_DESCRIPTION "" CACHE STRING
    "File description of the version resource, shown by Task Manager and elevation prompts; empty: the default")
set(CORVALA_COPYRIGHT "" CACHE STRING "Copyright notice of the version resource; empty: the default")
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

# corvala_sign_command(<out> <bundle>): in <out>, the commands that sign the
# assembled bundle in place when CORVALA_SIGN_PKCS12 is set, and otherwise
# say that it is not signed.
function(corvala_sign_command out bundle)
  get_filename_component(target ${bundle} NAME_WE)
  # The settings' rules are the assembler's, checked when CMake configures.
  if(CORVALA_SIGN_PKCS12 STREQUAL "")
    message(STATUS "${target}: not signed (set CORVALA_SIGN_PKCS12 and CORVALA_SIGN_PASSWORD_ENV to sign)")
    set(${out} COMMAND ${CMAKE_COMMAND} -E echo "${target}.exe is not signed" PARENT_SCOPE)
    return()
  endif()

  get_filename_component(pkcs12 "${CORVALA_SIGN_PKCS12}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  if(NOT DEFINED ENV{${CORVALA_SIGN_PASSWORD_ENV}})
    message(WARNING "The environment variable ${CORVALA_SIGN_PASSWORD_ENV} is not set now; it "
                    "must hold the PKCS#12 password when ${target} is built")
  endif()
  if(NOT CORVALA_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (Debian package osslsigncode)")
  endif()

  # The signature's texts reach the signing step in a file, one a line: on
  # the command line make would expand a "$(...)" in them and ";" split them.
  # They are the checked ones, which hold no line break.
  set(texts ${CMAKE_CURRENT_BINARY_DIR}/${target}.signature-texts.txt)
  file(WRITE ${texts}
    "${CORVALA_CHECKED_PRODUCT_NAME}\n${CORVALA_CHECKED_SUPPORT_URL}\n${CORVALA_SIGN_TIMESTAMP_URL}\n")
  message(STATUS "${target}: signed after assembling with ${pkcs12}, password from "
                 "$${CORVALA_SIGN_PASSWORD_ENV}")
  set(${out} COMMAND sh ${CMAKE_SOURCE_DIR}/tools/sign-bundle.sh
            --osslsigncode "${CORVALA_OSSLSIGNCODE}" --pkcs12 "${pkcs12}"
            --password-env "${CORVALA_SIGN_PASSWORD_ENV}" --texts ${texts} "${bundle}" PARENT_SCOPE)
endfunction()
