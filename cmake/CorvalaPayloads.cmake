# Building a bundle around three payload files.

set(CORVALA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Settings baked into the engine.
if(CORVALA_SUPPORT_URL MATCHES "[\"\\\\]" OR CORVALA_SUPPORT_URL STREQUAL "")
  message(FATAL_ERROR "CORVALA_SUPPORT_URL must be a web address without quotes or backslashes")
endif()
configure_file(${CMAKE_SOURCE_DIR}/res/build_config.h.in ${CORVALA_GENERATED_DIR}/build_config.h @ONLY)
# Checked: CMake would take a misspelt word ("enabled") as OFF.
foreach(setting CORVALA_EXIT_CODES CORVALA_LOG)
  string(TOUPPER "${${setting}}" value)
  if(NOT value MATCHES "^(ON|OFF|TRUE|FALSE|YES|NO|Y|N|1|0)$")
    message(FATAL_ERROR "${setting} must be ON or OFF, not \"${${setting}}\"")
  endif()
endforeach()

# corvala_wait_limit(<out> <value>): the number of seconds a bundle's silent
# run waits for another run, from a whole number 0 to 86400 (a day, longer
# than any deployment tool's time limit); anything else stops the
# configuration. Leading zeros go.
function(corvala_wait_limit out value)
  # Five digits at most, so that math() never meets a number it cannot hold.
  set(seconds 86401)
  if(value MATCHES "^[0-9][0-9]?[0-9]?[0-9]?[0-9]?$")
    math(EXPR seconds "${value}")
  endif()
  if(seconds GREATER 86400)
    message(FATAL_ERROR "CORVALA_WAIT_LIMIT must be a whole number of seconds from 0 to 86400, not \"${value}\"")
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()
corvala_wait_limit(CORVALA_WAIT_LIMIT_CHECKED "${CORVALA_WAIT_LIMIT}")

# The Windows ANSI code pages a licence may be written in.
set(CORVALA_LICENCE_CODE_PAGES 874 932 936 949 950 1250 1251 1252 1253 1254 1255 1256 1257 1258)

# corvala_licence_code_page(<out> <value>): the number a bundle carries for a
# licence code page spelt 1251, CP1251 or Windows-1251 (any case), or 0 for
# ANSI, the running system's code page; anything else stops the configuration.
function(corvala_licence_code_page out value)
  string(TOUPPER "${value}" upper)
  if(upper STREQUAL "ANSI")
    set(${out} 0 PARENT_SCOPE)
    return()
  endif()
  if(upper MATCHES "^(CP|WINDOWS-)?([0-9]+)$")
    if(CMAKE_MATCH_2 IN_LIST CORVALA_LICENCE_CODE_PAGES)
      set(${out} ${CMAKE_MATCH_2} PARENT_SCOPE)
      return()
    endif()
  endif()
  list(JOIN CORVALA_LICENCE_CODE_PAGES ", " known)
  message(FATAL_ERROR "CORVALA_LICENCE_CODE_PAGE: \"${value}\" is not a Windows ANSI code page; "
                      "give one of ${known}, or ANSI")
endfunction()

# A payload path for the resource script: absolute, and free of characters
# that the script cannot hold.
function(corvala_payload_path out setting path)
  if(path MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${setting}: the path \"${path}\" contains a quote or backslash")
  endif()
  get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Checks at configure time that a payload file given as a setting exists.
function(corvala_require_payload setting path)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${setting}: payload file \"${path}\" does not exist")
  endif()
endfunction()

# corvala_package_identifier(<out> <setting> <file> [MANIFEST]): the
# identifier that the extension package <file> (or, with MANIFEST, the
# manifest file <file>) declares, read by tools/vsix_manifest.py now, at
# configure time; a package that declares none the uninstall can name stops
# the configuration, naming <setting>. A changed file configures again.
function(corvala_package_identifier out setting file)
  set(option)
  if(ARGN STREQUAL "MANIFEST")
    set(option --manifest)
  endif()
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/vsix_manifest.py ${option} ${file}
    OUTPUT_VARIABLE identifier ERROR_VARIABLE error RESULT_VARIABLE result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${setting}: ${error}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${out} "${identifier}" PARENT_SCOPE)
endfunction()

# corvala_add_bundle(<target> OUTPUT_DIR <dir> LEGACY_SETUP <file>
#                    EXTENSION_PACKAGE <file> [LICENCE_TEXT <file>]
#                    [LICENCE_CODE_PAGE <code page>] [EXIT_CODES <ON|OFF>]
#                    [LOG <ON|OFF>] [WAIT_LIMIT <seconds>] [VERSION <version>]
#                    [PACKAGE_ID <identifier>] [DEPENDS <targets>...])
# A bundle executable carrying the given payloads as resources 130, 131 and
# 132 of type "BINARY"; without a licence file it has no resource 132. The
# licence's code page is resource 134 (RCDATA, one 16-bit number). A changed
# payload file rebuilds it. LICENCE_CODE_PAGE defaults to
# CORVALA_LICENCE_CODE_PAGE, EXIT_CODES to CORVALA_EXIT_CODES, LOG to CORVALA_LOG,
# WAIT_LIMIT to CORVALA_WAIT_LIMIT, VERSION to CORVALA_VERSION (or the
# project's), PACKAGE_ID to the release package's identifier (CORVALA_PACKAGE_ID).
function(corvala_add_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
                        "OUTPUT_DIR;LEGACY_SETUP;EXTENSION_PACKAGE;LICENCE_TEXT;LICENCE_CODE_PAGE;EXIT_CODES;LOG;WAIT_LIMIT;VERSION;PACKAGE_ID"
                        "DEPENDS")
  if(NOT DEFINED arg_EXIT_CODES)
    set(arg_EXIT_CODES ${CORVALA_EXIT_CODES})
  endif()
  if(NOT DEFINED arg_LOG)
    set(arg_LOG ${CORVALA_LOG})
  endif()
  if(NOT DEFINED arg_WAIT_LIMIT)
    set(arg_WAIT_LIMIT ${CORVALA_WAIT_LIMIT})
  endif()
  if(NOT DEFINED arg_VERSION)
    set(arg_VERSION ${corvala_version})
  endif()
  if(NOT DEFINED arg_PACKAGE_ID)
    set(arg_PACKAGE_ID "${CORVALA_PACKAGE_ID}")
  endif()
  if(NOT DEFINED arg_LICENCE_CODE_PAGE)
    set(arg_LICENCE_CODE_PAGE ${CORVALA_LICENCE_CODE_PAGE})
  endif()
  corvala_licence_code_page(CORVALA_LICENCE_CODE_PAGE_RC "${arg_LICENCE_CODE_PAGE}")
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
  corvala_payload_path(CORVALA_LEGACY_SETUP_RC CORVALA_LEGACY_SETUP "${arg_LEGACY_SETUP}")
  corvala_payload_path(CORVALA_EXTENSION_PACKAGE_RC CORVALA_EXTENSION_PACKAGE "${arg_EXTENSION_PACKAGE}")
  set(payload_files ${CORVALA_LEGACY_SETUP_RC} ${CORVALA_EXTENSION_PACKAGE_RC})
  if(arg_LICENCE_TEXT)
    corvala_payload_path(licence CORVALA_LICENCE_TEXT "${arg_LICENCE_TEXT}")
    set(CORVALA_LICENCE_RC_LINE "IDR_LICENCE_TEXT BINARY \"${licence}\"")
    list(APPEND payload_files ${licence})
  else()
    set(CORVALA_LICENCE_RC_LINE "// No licence text in this build.")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/res/payloads.rc.in ${gen}/payloads.rc @ONLY)

  add_executable(${target} WIN32 ${CMAKE_SOURCE_DIR}/src/driver/main.cpp ${gen}/payloads.rc)
  corvala_wait_limit(wait_limit "${arg_WAIT_LIMIT}")
  corvala_finish_bundle(${target} EXIT_CODES ${arg_EXIT_CODES} LOG ${arg_LOG} WAIT_LIMIT ${wait_limit}
    VERSION ${arg_VERSION} PACKAGE_ID "${arg_PACKAGE_ID}")
  target_link_libraries(${target} PRIVATE corvala_engine)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/res)
  corvala_target_flags(${target})
  corvala_gui_program(${target})
  set_source_files_properties(${gen}/payloads.rc PROPERTIES OBJECT_DEPENDS
    "${payload_files};${CMAKE_SOURCE_DIR}/res/bundle.rc;${CMAKE_SOURCE_DIR}/res/resource_ids.h;${CMAKE_SOURCE_DIR}/res/corvala.ico;${CMAKE_SOURCE_DIR}/res/bundle.manifest")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target}
    RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR})
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
endfunction()
