#!/usr/bin/env bash
# The shipped executable names no folder of the machine it was built on: no text holding the
# path of the build folder or of the source folder, as bytes or as UTF-16, under the name the
# build used or the folder's real path. Prints the first texts found.
# Usage: exe_build_paths_test.sh <program.exe> <folder>...
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 <program.exe> <folder>..." >&2; exit 2; }
python3 - "$@" <<'PY'
import os
import re
import sys

exe = sys.argv[1]
data = open(exe, 'rb').read()
found = 0
for folder in sys.argv[2:]:
    for form in sorted({folder.rstrip('/'), os.path.realpath(folder)}):
        for encoding, unit in (('utf-8', 1), ('utf-16-le', 2)):
            needle = form.encode(encoding)
            count = data.count(needle)
            if not count:
                continue
            found += count
            print(f'{exe}: {count} text(s) with {form} ({encoding})')
            # The printable run around each of the first few, to name the source.
            for match in list(re.finditer(re.escape(needle), data))[:5]:
                start, end = match.start(), match.end()
                while start >= unit and 32 <= data[start - unit] < 127 and (unit == 1 or data[start - 1] == 0):
                    start -= unit
                while end + unit <= len(data) and 32 <= data[end] < 127 and (unit == 1 or data[end + 1] == 0):
                    end += unit
                print('  ' + data[start:end].decode(encoding, 'replace'))
if found:
    sys.exit(1)
print(f'{exe}: no text holds any of {", ".join(sys.argv[2:])}')
PY
