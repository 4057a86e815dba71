#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given minor version (3.12
# by default), or fails loudly. Never falls back to another minor version.
#   tools/find_python.sh [3.10|3.11|3.12|3.13]
# PYTHON3XX (e.g. PYTHON312=/path/to/python3.12) names one explicitly.
set -eu

version=${1:-3.12}
case "$version" in
    3.1[0-9]) ;;
    *) echo "error: find_python.sh takes a version such as 3.12, not '$version'" >&2; exit 2 ;;
esac
minor=${version#3.}

is_version() {
    "$1" -c "import sys; sys.exit(0 if sys.version_info[:2] == (3, $minor) else 1)" >/dev/null 2>&1
}

candidates=()
override="PYTHON3$minor"
[ -n "${!override:-}" ] && candidates+=("${!override}")
if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
    for p in "$root"/versions/"$version".*/bin/python"$version"; do
        [ -x "$p" ] && candidates+=("$p")
    done
fi
for p in /root/.pyenv/versions/"$version".*/bin/python"$version" /usr/local/bin/python"$version" \
         /usr/bin/python"$version"; do
    [ -x "$p" ] && candidates+=("$p")
done
if p=$(command -v python"$version" 2>/dev/null); then candidates+=("$p"); fi

for p in "${candidates[@]}"; do
    if is_version "$p"; then
        echo "$p"
        exit 0
    fi
done
echo "error: CPython $version not found (looked in pyenv versions, /usr/local/bin, /usr/bin and PATH)." >&2
echo "       Install it (for example 'pyenv install $version') or set $override=/path/to/python$version." >&2
exit 1
