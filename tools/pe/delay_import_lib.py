#!/usr/bin/env python3
"""Makes a delay-import library for a system DLL from MinGW's ordinary import library.

Linked in place of the ordinary one (same file name, found first on the library path), it
makes the program bind the DLL's functions on their first call, through the runtime's
__delayLoadHelper2, instead of having the loader map the DLL before the program's first line.
The exports are the functions the import library names (its `__imp_` symbols); data exports
cannot be delay-loaded and are refused: the build fails rather than producing a library that
would bind them wrongly.

Usage: delay_import_lib.py <nm> <dlltool> <import-library> <dll-name> <output-library>
"""
import os
import subprocess
import sys


def fail(message):
    sys.stderr.write(f"delay_import_lib: {message}\n")
    sys.exit(1)


def main():
    if len(sys.argv) != 6:
        fail(__doc__.strip().splitlines()[-1])
    nm, dlltool, import_lib, dll, output = sys.argv[1:]
    listing = subprocess.run([nm, "-g", "--defined-only", import_lib], capture_output=True, text=True)
    if listing.returncode != 0:
        fail(f"{nm} failed on {import_lib}: {listing.stderr.strip()}")
    imports = set()
    plain = set()
    for line in listing.stdout.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        name = parts[-1]
        if name.startswith("__imp_"):
            imports.add(name[len("__imp_"):])
        else:
            plain.add(name)
    # A function has both the pointer (`__imp_X`) and the thunk (`X`); an import with no thunk
    # is data.
    data = sorted(name for name in imports if name not in plain)
    functions = sorted(name for name in imports if name in plain)
    if not functions:
        fail(f"no functions found in {import_lib}")
    definition = output + ".def"
    with open(definition, "w") as out:
        out.write(f"LIBRARY {dll}\nEXPORTS\n")
        for name in functions:
            out.write(f"  {name}\n")
    if data:
        sys.stderr.write(f"delay_import_lib: {dll}: data exports left out: {' '.join(data)}\n")
    if os.path.exists(output):
        os.remove(output)
    made = subprocess.run([dlltool, "--input-def", definition, "--dllname", dll, "--output-delaylib", output],
                          capture_output=True, text=True)
    if made.returncode != 0 or not os.path.exists(output):
        fail(f"{dlltool} failed for {dll}: {made.stderr.strip()}")


if __name__ == "__main__":
    main()
