# Sourced by the wine scripts: the environment every wine call of this project runs in.
# Usage: . wine-env.sh <prefix-folder>
export WINEPREFIX="$1"
export WINEARCH=win64
# Wine's own messages stay quiet, but for the one that explains a start that failed before the
# program's first line ("failed to map the shared user data"): run-test.sh starts such a
# program once more, and can only tell it from the output.
export WINEDEBUG=-all,err+virtual
# winedbg off: a crash must end the process with its code, never wait on a dialog.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=;winedbg.exe=d"
# Wine's WinHTTP would send even loopback requests through a proxy from the environment.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
# A scratch home, so that the prefix's user folders never point into the real one.
export HOME="$WINEPREFIX.home"
export XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
