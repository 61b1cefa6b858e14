#pragma once
// The archive layer over the 7-Zip format library.

#include "bit7z/bit7z_library.h"
#include "bit7z/bit_archive_reader.h"
#include "bit7z/bit_compressor.h"
#include "bit7z/bit_exception.h"
#include "bit7z/bit_extractor.h"
#include "bit7z/bit_format.h"
