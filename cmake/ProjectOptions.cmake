# Compile settings shared by every target of our own.
add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Werror -Wno-missing-field-initializers -gdwarf-4>)
target_compile_definitions(corvane_options INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601 FMT_HEADER_ONLY
  # fmt's locale-aware digit grouping would link every C++ locale facet into the executable;
  # nothing formats with a locale.
  "FMT_STATIC_THOUSANDS_SEPARATOR=','")
# Source file names (the log and assertion macros' __FILE__, the debug information) are
# recorded relative: the source folder as ".", the build folder as "build" and the dependency
# cache, whose header-only libraries the build compiles, as "deps". So the exe names no folder
# of the machine it was built on, and two builds of one commit in different folders carry the
# same names. GCC takes the last matching map first: the build folder, often inside the source
# folder, comes after it.
target_compile_options(corvane_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build -ffile-prefix-map=${CORVANE_DEPS}=deps>)
# Statically linked: nothing of the MinGW runtime has to travel beside the exe.
target_link_options(corvane_options INTERFACE -static -static-libgcc -static-libstdc++)

# corvane_add_library(<name> <sources...>): one static library per area of the code.
function(corvane_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC corvane_options)
endfunction()

# Code in sections of its own, so that the shipped executable keeps only what it calls, and
# optimised for size (it comes after the build type's -O2): the installer is downloaded before
# anything else, and none of its own code is a hot loop.
option(CORVANE_OPTIMIZE_SIZE "Compile the project's own code with -Os" ON)
target_compile_options(corvane_options INTERFACE $<$<COMPILE_LANGUAGE:CXX,C>:-ffunction-sections -fdata-sections>)
if(CORVANE_OPTIMIZE_SIZE)
  # GCC's flow analysis at -Os reports values guarded by an earlier check (std::optional) as
  # maybe uninitialised: kept as a warning, not an error.
  target_compile_options(corvane_options INTERFACE $<$<COMPILE_LANGUAGE:CXX,C>:-Os -Wno-error=maybe-uninitialized>)
endif()

# corvane_ship_executable(<target>): the build that users download. Unreferenced sections are
# dropped; the load-config directory is pointed at the target's `_load_config_used` structure
# with DependentLoadFlags LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800), so that Windows looks for the
# static imports in System32 only and never in the exe's own folder (the link fails without the
# structure, the step fails the build when it cannot place it); the debug information goes to
# <exe>.debug beside it (found again through the exe's debug link, for symbolising crash
# addresses), and the exe itself is stripped. The step needs the symbol table, so it comes
# first.
find_program(CORVANE_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
find_program(CORVANE_PYTHON3 NAMES python3 REQUIRED)
find_program(CORVANE_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
find_program(CORVANE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)

# The system libraries the shipped executable (our code and the static libraries it links:
# libcurl, the kits) uses that Windows does not keep among its KnownDLLs. The loader would look
# for a static import of them before the program's first line, where the downloaded installer's
# folder comes first on a Windows that ignores the load-config flags (7, 8 and 8.1). They are
# linked through delay-import libraries instead: bound on first call, through the runtime's
# __delayLoadHelper2 and the program's hook that loads them from System32 by full path. The
# linkage test fails when the executable imports anything else that is not a KnownDLL: add it
# here.
set(CORVANE_DELAY_LOADED_LIBRARIES version winhttp wlanapi wevtapi netapi32 msimg32 bcrypt crypt32 winmm propsys)

# corvane_delay_load_system_libraries(<target>): <target> links the libraries above through
# delay-import libraries made from MinGW's import libraries (tools/pe/delay_import_lib.py), found
# before MinGW's own on the library path under the same names.
function(corvane_delay_load_system_libraries target)
  set(dir "${CMAKE_BINARY_DIR}/delay_imports")
  file(MAKE_DIRECTORY "${dir}")
  set(made "")
  foreach(name IN LISTS CORVANE_DELAY_LOADED_LIBRARIES)
    find_library(CORVANE_IMPORT_LIB_${name} NAMES lib${name}.a REQUIRED)
    add_custom_command(
      OUTPUT "${dir}/lib${name}.a"
      COMMAND "${CORVANE_PYTHON3}" "${PROJECT_SOURCE_DIR}/tools/pe/delay_import_lib.py" "${CORVANE_NM}"
              "${CORVANE_DLLTOOL}" "${CORVANE_IMPORT_LIB_${name}}" "${name}.dll" "${dir}/lib${name}.a"
      DEPENDS "${CORVANE_IMPORT_LIB_${name}}" "${PROJECT_SOURCE_DIR}/tools/pe/delay_import_lib.py"
      WORKING_DIRECTORY "${dir}"
      COMMENT "Making the delay-import library of ${name}.dll"
      VERBATIM)
    list(APPEND made "${dir}/lib${name}.a")
  endforeach()
  add_custom_target(${target}_delay_imports DEPENDS ${made})
  add_dependencies(${target} ${target}_delay_imports)
  target_link_directories(${target} BEFORE PRIVATE "${dir}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${made})
endfunction()

function(corvane_ship_executable target)
  corvane_delay_load_system_libraries(${target})
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--require-defined=_load_config_used)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CORVANE_PYTHON3}" "${PROJECT_SOURCE_DIR}/tools/pe/set_load_config.py" "$<TARGET_FILE:${target}>" 0x800
    COMMAND "${CORVANE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "$<TARGET_FILE:${target}>.debug"
    COMMAND "${CORVANE_OBJCOPY}" --strip-all "--add-gnu-debuglink=$<TARGET_FILE:${target}>.debug" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
