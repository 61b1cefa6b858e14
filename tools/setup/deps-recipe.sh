# Sourced by build-deps.sh: which source packages are cross-built and how.
# The dependency cache is keyed by this file, the toolchain file and the source versions
# actually taken, so only a change here (or a changed source) builds a new cache.
# Uses from the driver: $prefix (install root), $work, $jobs, $log, $toolchain, fail, cmake_build.

# Source versions are those of the distribution at the time the recipe was written; when
# the mirror no longer has one, the newest version it has is taken (and keys its own cache).
pins=(
  "openssl=3.0.20-1~deb12u2"
  "curl=7.88.1-10+deb12u15"
  "sqlitecpp=3.2.1-1"
  "googletest=1.12.1-0.2"
  "pugixml=1.13-0.2"
  "7zip=22.01+really26.01+dfsg-0+deb12u1"
  "cpp-httplib=0.11.4+ds-1+deb12u1"
)

# Code that ships in the installer is built for size and in sections the linker can drop.
# Source file names (libcurl's own __FILE__ in its verbose texts among them) are recorded
# relative to the folder the sources are unpacked and built in, so that the installer names
# no folder of the dependency cache. That folder is the driver's $work, known only once the
# build starts: build_one adds its map.
ship_cflags="-ffunction-sections -fdata-sections"

# OpenSSL only serves the tests (their loopback servers use the TLS server side with RSA
# certificates, the collector decodes frames); the installer itself uses the system's TLS
# (curl's Schannel backend) and crypto, so none of it ships.
openssl_trim=(
  no-shared no-tests no-module no-legacy no-engine no-dso no-comp no-async
  no-dtls no-srp no-srtp no-ct no-ocsp no-cms no-ts no-cmp no-rfc3779 no-ui-console
  no-idea no-camellia no-seed no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-mdc2 no-rc2 no-rc4
  no-bf no-cast no-des no-siphash no-scrypt no-gost no-ec2m no-multiblock
  no-padlockeng no-capieng no-afalgeng
  no-dsa no-dh no-chacha no-poly1305 no-blake2 no-md4 no-rmd160 no-ocb no-siv
  no-err
)
# no-err: OpenSSL's reason texts go; its error codes stay in what curl and our own code log.

# SQLite without what neither the stores nor the wrapper call (JSON functions, extensions,
# shared cache, progress and authoriser callbacks, UTF-16 text, deprecated interfaces).
sqlite_trim="-DSQLITE_OMIT_JSON -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_OMIT_DEPRECATED \
-DSQLITE_OMIT_SHARED_CACHE -DSQLITE_OMIT_PROGRESS_CALLBACK -DSQLITE_OMIT_COMPLETE -DSQLITE_OMIT_GET_TABLE \
-DSQLITE_OMIT_AUTHORIZATION -DSQLITE_OMIT_INTROSPECTION_PRAGMAS -DSQLITE_OMIT_UTF16 -DSQLITE_DEFAULT_MEMSTATUS=0 \
-DSQLITE_OMIT_DATETIME_FUNCS -DSQLITE_OMIT_INCRBLOB -DSQLITE_OMIT_TCL_VARIABLE"

# The codecs a 7z archive can use (copy, LZMA, LZMA2, PPMd, BCJ/BCJ2 and the branch filters,
# delta, and Deflate/BZip2 as 7z methods); AES comes with the crypto objects.
sevenzip_codecs=(
  Bcj2Coder.o Bcj2Register.o BcjCoder.o BcjRegister.o BitlDecoder.o BranchMisc.o BranchRegister.o
  ByteSwap.o BZip2Crc.o BZip2Decoder.o BZip2Encoder.o BZip2Register.o CopyCoder.o CopyRegister.o
  DeflateDecoder.o DeflateEncoder.o DeflateRegister.o DeltaFilter.o Lzma2Decoder.o Lzma2Encoder.o
  Lzma2Register.o LzmaDecoder.o LzmaEncoder.o LzmaRegister.o LzOutWindow.o PpmdDecoder.o
  PpmdEncoder.o PpmdRegister.o
)

build_one() {  # build_one <name> <srcdir>
  local name=$1 src=$2
  local ship_cflags="$ship_cflags -ffile-prefix-map=$work/="
  case $name in
    openssl)
      (
        cd "$src"
        # P-256 through the generic Montgomery code instead of its assembler version, whose
        # precomputed table alone weighs 150 KB: a download makes one or two handshakes.
        sed -i -e 's/^\( *\$ECASM_x86_64=\)ecp_nistz256.c ecp_nistz256-x86_64.s /\1/' \
          -e 's/^\( *\$ECDEF_x86_64=\)ECP_NISTZ256_ASM /\1/' crypto/ec/build.info
        grep -q '^ *\$ECDEF_x86_64=X25519_ASM$' crypto/ec/build.info || exit 1
        ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- "${openssl_trim[@]}" \
          --prefix="$prefix" --libdir=lib -Os $ship_cflags >>"$log" 2>&1
        make -j "$jobs" build_libs >>"$log" 2>&1
        make install_dev >>"$log" 2>&1
      ) || fail openssl
      ;;
    curl)
      cmake_build curl "$src" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_FLAGS="$ship_cflags" \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
        -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_BROTLI=OFF \
        -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_ALTSVC=ON -DENABLE_UNICODE=ON \
        -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NETRC=ON \
        -DCURL_DISABLE_GETOPTIONS=ON
      ;;
    sqlitecpp)
      # For size too: the stores' reads take microseconds either way, their writes wait on the disk.
      # Column.cpp's <iostream> alone would keep the standard streams' start-up, and with it
      # every locale facet, in any program that links the wrapper.
      sed -i 's/#include <iostream>/#include <ostream>/' "$src/src/Column.cpp" || fail sqlitecpp
      cmake_build sqlitecpp "$src" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_FLAGS="$ship_cflags $sqlite_trim" \
        -DCMAKE_CXX_FLAGS="$ship_cflags" -DSQLITECPP_INTERNAL_SQLITE=ON -DSQLITECPP_RUN_CPPLINT=OFF \
        -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_TESTS=OFF -DSQLITECPP_BUILD_EXAMPLES=OFF \
        -DSQLITE_ENABLE_COLUMN_METADATA=OFF -DSQLITE_ENABLE_JSON1=OFF -DSQLITE_OMIT_LOAD_EXTENSION=ON
      ;;
    googletest)
      cmake_build googletest "$src" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
      ;;
    pugixml)
      cmake_build pugixml "$src" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_CXX_FLAGS="$ship_cflags" \
        -DPUGIXML_BUILD_TESTS=OFF
      ;;
    7zip)
      # The installer only unpacks and packs 7z archives: the full bundle's makefile with every
      # other format's handler left out and only the codecs 7z archives use (2 MB -> 0.8 MB).
      # CFLAGS_WARN_WALL comes after the bundle's own -O2, so it carries the size flags.
      (
        cd "$src/CPP/7zip/Bundles/Format7zF"
        make -j "$jobs" -f makefile.gcc IS_MINGW=1 MSYSTEM=1 IS_X64=1 DISABLE_RAR=1 \
          CFLAGS_WARN_WALL="-Os $ship_cflags" MY_ARCH="-Wl,--gc-sections" \
          AR_OBJS= CAB_OBJS= CHM_OBJS= ISO_OBJS= NSIS_OBJS= TAR_OBJS= UDF_OBJS= WIM_OBJS= ZIP_OBJS= COM_OBJS= \
          COMPRESS_OBJS="${sevenzip_codecs[*]/#/\$O/}" \
          CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
          RC=x86_64-w64-mingw32-windres >>"$log" 2>&1
        mkdir -p "$prefix/bin"
        cp _o/7z.dll "$prefix/bin/7za.dll"
        x86_64-w64-mingw32-strip "$prefix/bin/7za.dll"
        # The library's interface headers, kept in the source's own tree (their includes
        # are relative), for the project's archive layer.
        cd "$src"
        hdr="$prefix/include/7zip-src"
        mkdir -p "$hdr"
        cp --parents C/*.h CPP/Common/*.h CPP/7zip/*.h CPP/7zip/Archive/IArchive.h DOC/License.txt "$hdr/"
      ) || fail 7zip
      ;;
    cpp-httplib)
      mkdir -p "$prefix/include"
      cp "$src/httplib.h" "$prefix/include/httplib.h" || fail cpp-httplib
      ;;
  esac
}
