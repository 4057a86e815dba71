#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter, or fails loudly.
# Never falls back to another minor version: the extension is built for 3.12 only.
set -eu

is_312() {
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

candidates=()
[ -n "${PYTHON312:-}" ] && candidates+=("$PYTHON312")
if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
    for p in "$root"/versions/3.12*/bin/python3.12; do
        [ -x "$p" ] && candidates+=("$p")
    done
fi
for p in /root/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
    [ -x "$p" ] && candidates+=("$p")
done
if p=$(command -v python3.12 2>/dev/null); then candidates+=("$p"); fi

for p in "${candidates[@]}"; do
    if is_312 "$p"; then
        echo "$p"
        exit 0
    fi
done
echo "error: CPython 3.12 not found (looked in pyenv versions, /usr/local/bin, /usr/bin and PATH)." >&2
echo "       Install it (for example 'pyenv install 3.12') or set PYTHON312=/path/to/python3.12." >&2
exit 1
