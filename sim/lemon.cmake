# LEMON (Debian liblemon-dev), found through its pkg-config module as the
# imported target PkgConfig::LEMON. Its general network simplex is the
# reference the offline bound's tests check the dedicated solver against.
# Debian's lemon.pc names /usr/lib as libdir; the imported target still
# resolves the library in the multiarch directory through the default search
# path.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LEMON REQUIRED IMPORTED_TARGET lemon)
