# Assembling a bundle around the one engine and three payload files: the
# assembler (tools/assemble.py) writes it, with no compiler, resource
# compiler or linker, and checks every setting (tools/bundle_settings.py).

find_program(CORVALA_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH DOC "Debian's python3, with pefile")
set(CORVALA_ASSEMBLER ${CMAKE_SOURCE_DIR}/tools/assemble.py)
file(GLOB CORVALA_ASSEMBLER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.py)

# The settings that every bundle takes from the cache unless its
# corvala_add_bundle call gives its own.
set(CORVALA_BUNDLE_SETTINGS SUPPORT_URL EXIT_CODES LOG WAIT_LIMIT LICENCE_CODE_PAGE VERSION PRODUCT_NAME
  COMPANY_NAME FILE_DESCRIPTION COPYRIGHT ORIGINAL_FILENAME)

# corvala_setting(<text> <NAME> <value>): appends to the variable <text> the
# assembler's settings line CORVALA_NAME=VALUE, with backslashes and line
# breaks escaped.
function(corvala_setting text name value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${text} "${${text}}CORVALA_${name}=${value}\n" PARENT_SCOPE)
endfunction()

# corvala_settings_file(<file> <text>): writes the settings file, touching it
# only when its text changes, so that a changed setting assembles the bundle
# again and an unchanged one does not.
function(corvala_settings_file file text)
  file(WRITE ${file}.new "${text}")
  configure_file(${file}.new ${file} COPYONLY)
  file(REMOVE ${file}.new)
endfunction()

# The cache's settings, checked by the assembler now, so that CMake refuses
# what make bundle refuses before anything is built.
set(corvala_cache_settings "")
foreach(name ${CORVALA_BUNDLE_SETTINGS} SIGN_PASSWORD_ENV SIGN_TIMESTAMP_URL)
  corvala_setting(corvala_cache_settings ${name} "${CORVALA_${name}}")
endforeach()
# Files, as the bundles and the signing step take them: from the source folder.
foreach(name LEGACY_SETUP EXTENSION_PACKAGE LICENCE_TEXT SIGN_PKCS12)
  set(path "${CORVALA_${name}}")
  if(NOT path STREQUAL "")
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  endif()
  corvala_setting(corvala_cache_settings ${name} "${path}")
endforeach()
corvala_settings_file(${CMAKE_BINARY_DIR}/bundle-settings.txt "${corvala_cache_settings}")
execute_process(COMMAND ${CORVALA_PYTHON} ${CORVALA_ASSEMBLER} --settings ${CMAKE_BINARY_DIR}/bundle-settings.txt
  --check OUTPUT_VARIABLE checked ERROR_VARIABLE error RESULT_VARIABLE result ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  string(REGEX REPLACE "^assemble.py: " "" error "${error}")
  message(FATAL_ERROR "${error}")
endif()
# The texts as the assembler takes them, its defaults for empty ones
# (CORVALA_CHECKED_SUPPORT_URL, ...), for the signature and the tests.
foreach(name SUPPORT_URL PRODUCT_NAME COMPANY_NAME FILE_DESCRIPTION COPYRIGHT)
  string(REGEX MATCH "(^|\n)${name}=([^\n]*)" found "${checked}")
  set(CORVALA_CHECKED_${name} "${CMAKE_MATCH_2}")
endforeach()

# corvala_add_bundle(<target> OUTPUT_DIR <dir> LEGACY_SETUP <file>
#                    EXTENSION_PACKAGE <file> [LICENCE_TEXT <file>]
#                    [LICENCE_CODE_PAGE <code page>] [EXIT_CODES <ON|OFF>]
#                    [LOG <ON|OFF>] [WAIT_LIMIT <seconds>] [VERSION <version>]
#                    [PACKAGE_ID <identifier>] [SIGN] [DEPENDS <targets>...])
# The bundle <dir>/<target>.exe, assembled around CVSetupEngine with the
# given payloads as resources 130, 131 and 132 of type "BINARY"; without a
# licence file it has no resource 132. The other settings default to the
# cache's (CORVALA_LICENCE_CODE_PAGE, ...); PACKAGE_ID to the identifier
# that the package's manifest declares, read when the bundle is assembled.
# A changed engine, payload file or setting assembles it again. With SIGN it
# is signed afterwards when CORVALA_SIGN_PKCS12 is set.
function(corvala_add_bundle target)
  set(values LICENCE_CODE_PAGE EXIT_CODES LOG WAIT_LIMIT VERSION PACKAGE_ID)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SIGN" "OUTPUT_DIR;LEGACY_SETUP;EXTENSION_PACKAGE;LICENCE_TEXT;${values}"
                        "DEPENDS")
  set(output ${arg_OUTPUT_DIR}/${target}.exe)
  set(settings "")
  corvala_setting(settings ENGINE ${CORVALA_ENGINE})
  corvala_setting(settings OUTPUT ${output})
  foreach(name ${CORVALA_BUNDLE_SETTINGS} PACKAGE_ID)
    if(DEFINED arg_${name})
      corvala_setting(settings ${name} "${arg_${name}}")
    else()
      corvala_setting(settings ${name} "${CORVALA_${name}}")
    endif()
  endforeach()
  set(payloads)
  foreach(payload LEGACY_SETUP EXTENSION_PACKAGE LICENCE_TEXT)
    if(arg_${payload})
      get_filename_component(path "${arg_${payload}}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      corvala_setting(settings ${payload} "${path}")
      list(APPEND payloads "${path}")
    endif()
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.settings.txt)
  corvala_settings_file(${file} "${settings}")
  set(sign)
  if(arg_SIGN)
    corvala_sign_command(sign ${output})
    if(CORVALA_SIGN_PKCS12)
      # A renewed certificate in the same file signs the bundle again.
      get_filename_component(path "${CORVALA_SIGN_PKCS12}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      list(APPEND payloads "${path}")
    endif()
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CORVALA_PYTHON} ${CORVALA_ASSEMBLER} --settings ${file}
    ${sign}
    DEPENDS CVSetupEngine ${file} ${payloads} ${CORVALA_ASSEMBLER_SOURCES}
    COMMENT "Assembling ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  set_target_properties(${target} PROPERTIES CORVALA_BUNDLE_FILE ${output})
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
endfunction()
