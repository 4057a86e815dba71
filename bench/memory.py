"""Memory of a CorvaneCache: what it allocates before its first entry, and
what a full one costs per entry against the Python caches people use.

Empty: the growth of glibc's in-use heap (mallinfo2: small blocks plus
mmapped ones) across the constructor, so it counts the engine, the eight
caches' tables and the package core, not Python objects made later.

Full (--full): each subject in a fresh process stores `c[k] = k` for k in
range(maxsize); the growth of the process's resident set from before the
cache was made, per entry, including the int objects the entries hold.

    .venv/bin/python bench/memory.py [MAXSIZE ...]
    .venv/bin/python bench/memory.py --full [MAXSIZE ...]
"""

import argparse
import ctypes
import gc
import os
import subprocess
import sys
import time

FULL_SUBJECTS = ("corvane_cache.CorvaneCache", "cachetools.LRUCache", "dict")


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _heap_in_use(libc: ctypes.CDLL) -> int:
    info = libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def _resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def empty(sizes: list[int]) -> None:
    from corvane_cache import CorvaneCache

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallInfo2
    for maxsize in sizes:
        gc.collect()
        before = _heap_in_use(libc)
        started = time.perf_counter()
        cache: CorvaneCache[int, int] = CorvaneCache(maxsize)
        built = time.perf_counter() - started
        grown = _heap_in_use(libc) - before
        print(f"maxsize {maxsize:>10,}: {grown / 1024:>10,.0f} KiB, built in {built * 1e3:,.2f} ms")
        del cache


def full_in_this_process(subject: str, maxsize: int) -> None:
    """Prints the resident growth in bytes for one subject filled to maxsize."""
    if subject == "corvane_cache.CorvaneCache":
        from corvane_cache import CorvaneCache

        make = lambda: CorvaneCache(maxsize)  # noqa: E731
    elif subject == "cachetools.LRUCache":
        from cachetools import LRUCache

        make = lambda: LRUCache(maxsize)  # noqa: E731
    else:
        make = dict
    before = _resident()
    cache = make()
    for k in range(maxsize):
        cache[k] = k
    print(_resident() - before)


def full(sizes: list[int]) -> None:
    for maxsize in sizes:
        for subject in FULL_SUBJECTS:
            child = subprocess.run(
                [sys.executable, __file__, "--one", subject, str(maxsize)], capture_output=True, text=True
            )
            if child.returncode != 0:
                last = (child.stderr.strip().splitlines() or ["failed"])[-1]
                print(f"maxsize {maxsize:>10,}: {subject:<28} unavailable: {last}")
                continue
            grown = int(child.stdout)
            print(
                f"maxsize {maxsize:>10,}: {subject:<28} {grown / 2**20:>8,.1f} MiB, "
                f"{grown / maxsize:>6,.1f} B per entry"
            )


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sizes", nargs="*", type=int)
    parser.add_argument("--full", action="store_true", help="resident set of full caches, per subject")
    parser.add_argument("--one", nargs=2, metavar=("SUBJECT", "MAXSIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        full_in_this_process(args.one[0], int(args.one[1]))
    elif args.full:
        full(args.sizes or [65_536, 2**20])
    else:
        empty(args.sizes or [256, 1024, 65_536])


if __name__ == "__main__":
    main(sys.argv[1:])
