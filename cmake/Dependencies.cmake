# Third-party libraries from the cross-built cache (tools/setup/build-deps.sh).
if(NOT CORVANE_DEPS)
  message(FATAL_ERROR "CORVANE_DEPS is not set: run tools/setup/build-deps.sh and pass its folder")
endif()
set(CORVANE_DEPS "${CORVANE_DEPS}" CACHE PATH "Cross-built dependency cache")

# Header-only libraries that Debian installs for the host, reached through links so that
# the host's /usr/include never shadows MinGW's headers.
add_library(dep_headers INTERFACE)
target_include_directories(dep_headers SYSTEM INTERFACE "${CORVANE_DEPS}/hostinc" "${CORVANE_DEPS}/include")

# OpenSSL serves the tests only (loopback TLS servers, the collector); nothing shipped links it.
find_package(OpenSSL REQUIRED)
# The static libcrypto needs the socket and certificate libraries after it on every link line.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
find_package(CURL CONFIG REQUIRED)
find_package(SQLiteCpp CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)

# MinGW's zlib ships a DLL import library too; take the static one by name.
find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(dep_zlib INTERFACE)
target_link_libraries(dep_zlib INTERFACE "${ZLIB_STATIC}")

set(CORVANE_7Z_DLL "${CORVANE_DEPS}/bin/7za.dll")
if(NOT EXISTS "${CORVANE_7Z_DLL}")
  message(FATAL_ERROR "7za.dll missing from ${CORVANE_DEPS}/bin")
endif()

# The executables carry the archive library gzip-compressed (about 40 % of its size); made
# again whenever the library's bytes change. A time comparison is not enough: another cache
# (a changed dependency recipe) can hold a different library that is older than the copy.
set(CORVANE_7Z_DLL_GZ "${CMAKE_BINARY_DIR}/7za.dll.gz")
file(SHA256 "${CORVANE_7Z_DLL}" corvane_7z_dll_hash)
set(corvane_7z_dll_stamp "${CORVANE_7Z_DLL_GZ}.sha256")
set(corvane_7z_dll_made "")
if(EXISTS "${corvane_7z_dll_stamp}")
  file(READ "${corvane_7z_dll_stamp}" corvane_7z_dll_made)
endif()
if(NOT EXISTS "${CORVANE_7Z_DLL_GZ}" OR NOT corvane_7z_dll_made STREQUAL corvane_7z_dll_hash)
  file(ARCHIVE_CREATE OUTPUT "${CORVANE_7Z_DLL_GZ}" PATHS "${CORVANE_7Z_DLL}" FORMAT raw COMPRESSION GZip
       COMPRESSION_LEVEL 9)
  file(WRITE "${corvane_7z_dll_stamp}" "${corvane_7z_dll_hash}")
endif()
