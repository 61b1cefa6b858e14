# Writes a header that defines NAME as the SHA-256 of FILE (64 lower-case hex digits).
# Usage: cmake -DFILE=<file> -DNAME=<macro> -DOUTPUT=<header> -P write_file_digest.cmake
file(SHA256 "${FILE}" digest)
file(WRITE "${OUTPUT}" "#pragma once\n// Generated at build time from ${FILE}.\n#define ${NAME} \"${digest}\"\n")
