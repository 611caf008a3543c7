# The sample payloads that a bundle carries when no payload files are given,
# so that a fresh clone builds and demonstrates a whole bundle.

set(CORVALA_SAMPLES_DIR ${CMAKE_BINARY_DIR}/samples)
set(CORVALA_SAMPLE_TARGETS)

# Sample legacy setup: a Win32 program that shows what it would install.
add_executable(CVSampleLegacySetup WIN32 ${CMAKE_SOURCE_DIR}/samples/legacy_setup/legacy_setup.cpp)
corvala_target_flags(CVSampleLegacySetup)
corvala_gui_program(CVSampleLegacySetup)
corvala_engine_program(CVSampleLegacySetup)
set_target_properties(CVSampleLegacySetup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVALA_SAMPLES_DIR})
set(CORVALA_SAMPLE_LEGACY_SETUP ${CORVALA_SAMPLES_DIR}/CVSampleLegacySetup.exe)

# Sample extension package: a VSIX (a ZIP) made from the files under
# samples/extension, with fixed times and no per-file extras so that the
# bytes do not change from one checkout or build to the next.
set(vsix_dir ${CMAKE_SOURCE_DIR}/samples/extension)
set(vsix_files "[Content_Types].xml" extension.vsixmanifest readme.txt)
list(TRANSFORM vsix_files PREPEND ${vsix_dir}/ OUTPUT_VARIABLE vsix_sources)
set(CORVALA_SAMPLE_EXTENSION_PACKAGE ${CORVALA_SAMPLES_DIR}/CorvalaSample.vsix)
add_custom_command(OUTPUT ${CORVALA_SAMPLE_EXTENSION_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVALA_SAMPLES_DIR}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/deterministic_zip.py
          ${CORVALA_SAMPLE_EXTENSION_PACKAGE} ${vsix_dir} ${vsix_files}
  DEPENDS ${vsix_sources} ${CMAKE_SOURCE_DIR}/tools/deterministic_zip.py
  COMMENT "Packing the sample extension package"
  VERBATIM)
add_custom_target(CVSampleExtensionPackage DEPENDS ${CORVALA_SAMPLE_EXTENSION_PACKAGE})

# The sample package's identifier, for test bundles whose package is no
# VSIX: read from the manifest it is packed from.
execute_process(COMMAND ${CORVALA_PYTHON} ${CMAKE_SOURCE_DIR}/tools/vsix_manifest.py --manifest
  ${vsix_dir}/extension.vsixmanifest OUTPUT_VARIABLE CORVALA_SAMPLE_PACKAGE_ID
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The payload files of the release bundle: the settings (checked by the
# assembler), or the samples.
if(CORVALA_LEGACY_SETUP)
  set(CORVALA_LEGACY_SETUP_FILE ${CORVALA_LEGACY_SETUP})
else()
  set(CORVALA_LEGACY_SETUP_FILE ${CORVALA_SAMPLE_LEGACY_SETUP})
  list(APPEND CORVALA_SAMPLE_TARGETS CVSampleLegacySetup)
endif()
if(CORVALA_EXTENSION_PACKAGE)
  set(CORVALA_EXTENSION_PACKAGE_FILE ${CORVALA_EXTENSION_PACKAGE})
else()
  set(CORVALA_EXTENSION_PACKAGE_FILE ${CORVALA_SAMPLE_EXTENSION_PACKAGE})
  list(APPEND CORVALA_SAMPLE_TARGETS CVSampleExtensionPackage)
endif()
