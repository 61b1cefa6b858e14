# Compile settings shared by every target of our own.
add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Werror -Wno-missing-field-initializers -gdwarf-4>)
target_compile_definitions(corvane_options INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601 FMT_HEADER_ONLY)
# Statically linked: nothing of the MinGW runtime has to travel beside the exe.
target_link_options(corvane_options INTERFACE -static -static-libgcc -static-libstdc++)

# corvane_add_library(<name> <sources...>): one static library per area of the code.
function(corvane_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC corvane_options)
endfunction()
