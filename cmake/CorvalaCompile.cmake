# Compiler and linker settings shared by every program of the project.

# Warnings are errors; sizes are optimised in release builds, and unused
# sections are dropped and symbols stripped at link time.
function(corvala_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX,C>:-ffunction-sections -fdata-sections>
    # No build paths in the output.
    $<$<COMPILE_LANGUAGE:CXX,C>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>
    $<$<COMPILE_LANGUAGE:CXX,C>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=.>)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
    NOMINMAX _WIN32_WINNT=0x0601)
endfunction()

# The engine (corvala_core and each bundle's entry) is built without
# exception support and without unwind tables: nothing in it catches an
# exception, and the runtime's few error paths end the process instead (see
# src/driver/runtime_support.cpp). That keeps libstdc++'s exception,
# unwinding and name-demangling code out of the bundle. Test programs keep
# exceptions, since GoogleTest reports them.
function(corvala_engine_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-asynchronous-unwind-tables>)
endfunction()

# A bundle's engine is also compiled and linked for link-time optimisation,
# across all its files: the engine is about 5 KiB smaller for it. The test
# programs link the same sources compiled without it (corvala_core), since
# mingw's linker cannot mix the two kinds of object in one program.
function(corvala_engine_lto target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-flto>)
  target_link_options(${target} PRIVATE -flto)
endfunction()

# A bundle executable's runtime: the engine flags for its own sources, and
# the allocation and error paths that replace libstdc++'s throwing ones.
function(corvala_engine_program target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/driver/runtime_support.cpp)
  corvala_engine_flags(${target})
  corvala_engine_lto(${target})
endfunction()

# A wide-entry GUI program, statically linked, so it needs system DLLs only.
# No link timestamp, so that the same sources give the same bytes.
function(corvala_gui_program target)
  target_link_options(${target} PRIVATE -municode -mwindows -static
    -Wl,--gc-sections -Wl,--no-insert-timestamp $<$<CONFIG:Release,MinSizeRel>:-s>)
endfunction()

# A console test program, statically linked like the bundle.
function(corvala_console_program target)
  target_link_options(${target} PRIVATE -municode -static -Wl,--gc-sections)
endfunction()

set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG")
