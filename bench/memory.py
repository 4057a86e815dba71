"""Memory a new CorvaneCache allocates before its first entry, per maxsize.

Measured as the growth of glibc's in-use heap (mallinfo2: small blocks plus
mmapped ones) across the constructor, so it counts the engine, the eight
caches' tables and the package core's tables, not Python objects made later.

    .venv/bin/python bench/memory.py [MAXSIZE ...]
"""

import ctypes
import gc
import sys

from corvane_cache import CorvaneCache


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def _heap_in_use(libc: ctypes.CDLL) -> int:
    info = libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def main(argv: list[str]) -> None:
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallInfo2
    sizes = [int(a) for a in argv] or [256, 1024, 65_536]
    for maxsize in sizes:
        gc.collect()
        before = _heap_in_use(libc)
        cache: CorvaneCache[int, int] = CorvaneCache(maxsize)
        grown = _heap_in_use(libc) - before
        print(f"maxsize {maxsize:>10,}: {grown / 1024:>10,.0f} KiB")
        del cache


if __name__ == "__main__":
    main(sys.argv[1:])
