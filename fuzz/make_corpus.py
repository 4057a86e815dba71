#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (fuzz/corpus/<target>/).

Each seed spells a scenario in the target's input format (see the decoders in
controller_fuzz.cpp and engine_fuzz.cpp): filling and overflowing a cache,
generated traffic long enough to reach adaptations, extreme costs and values,
rejected sizes, quantum moves, copies and dummy proxies. The controller's
scenarios run with the reference design's options, and most of them again
with the package's (tuned_*) and with the ghosts varied (varied_*). The fuzzer
mutates from there. Run from anywhere; overwrites the seeds it writes.
"""

import struct
from pathlib import Path

ROOT = Path(__file__).resolve().parent


def u16(x: int) -> bytes:
    return struct.pack("<H", x)


def u64(x: int) -> bytes:
    return struct.pack("<Q", x)


def cost(quarters: int) -> bytes:
    """A cost of quarters / 4 (quarters below 0xE0)."""
    assert 0 <= quarters < 0xE0
    return bytes([quarters])


# The special costs: 0, -0, -1, NaN, -NaN, inf, -inf, max, -max, denorm_min,
# min, 2^64, 1e300, -1e300, -byte, raw bits.
SPECIAL_COSTS = [bytes([0xE0 + i]) for i in range(14)] + [b"\xee\x07", b"\xef" + u64(0x7FF0000000000001)]
# The special values: 0, 2^32, 2^53, 2^53 + 1, 2^63, 2^64 - 1, 2^64 - 2, raw.
SPECIAL_VALUES = [bytes([0xF0 + i]) for i in range(7)] + [b"\xf7" + u64(12345678901234567890)]


class Controller:
    # Bits of the leading options byte.
    TUNED, SEPARATE_SKETCHES, CAPPED_GHOSTS, SALTED = 1, 2, 4, 8
    WRITE, WRITE_DRAIN, READ, ERASE, POPITEM, CLEAR = 0, 8, 10, 15, 17, 19
    ADVANCE, SET_CLOCK, TRAFFIC, ADAPT, UPDATE_GHOSTS, FRESH_WRITE = 20, 22, 23, 27, 28, 29

    def __init__(self, size_byte: int, clock: int = 1_000) -> None:
        self.data = bytearray(u64(clock) + bytes([size_byte]))

    def options(self, bits: int) -> bytes:
        """The seed with the leading options byte set to bits."""
        return bytes([bits]) + bytes(self.data)

    def op(self, code: int, *args: bytes) -> "Controller":
        self.data += bytes([code]) + b"".join(args)
        return self

    def write(self, key: int, c: bytes = cost(4), v: int = 1, drain: bool = False) -> "Controller":
        return self.op(self.WRITE_DRAIN if drain else self.WRITE, bytes([key]), c, bytes([v]))

    def traffic(
        self, count: int, span: int, read_share: int, costs: tuple, values: tuple, seed: int
    ) -> "Controller":
        return self.op(
            self.TRAFFIC,
            bytes([count]),
            u16(span - 1),
            bytes([read_share]),
            costs[0],
            costs[1],
            bytes([values[0]]),
            bytes([values[1]]),
            u16(seed),
        )


def controller_seeds() -> dict:
    seeds = {}

    c = Controller(0)  # size 1: capacity 16
    for k in range(40):
        c.write(k, cost(k % 8), k)
    for k in range(0, 40, 3):
        c.op(Controller.READ, bytes([k]))
    for _ in range(10):
        c.op(Controller.POPITEM)
    c.op(Controller.ERASE, bytes([39])).op(Controller.ERASE, bytes([200]))
    seeds["fill_and_overflow"] = c

    c = Controller(15)  # capacity 16: adaptation period 128
    for seed in range(8):
        c.traffic(255, 64, 90, (cost(4), cost(120)), (1, 40), seed)
        c.op(Controller.ADVANCE, b"\x10")
    seeds["traffic_adapts"] = c

    c = Controller(0xF3)  # 1024: adaptation period 8192
    for seed in range(20):
        c.traffic(255, 1500 if seed % 2 else 600, 60, (cost(1), cost(200)), (1, 200), seed)
    seeds["traffic_large"] = c

    c = Controller(63)
    for i, sc in enumerate(SPECIAL_COSTS):
        c.write(i, sc, 1)
    for i, sv in enumerate(SPECIAL_VALUES):
        c.op(Controller.WRITE, bytes([100 + i]), cost(8), sv)
    for i in range(len(SPECIAL_COSTS)):
        c.op(Controller.READ, bytes([i]))
    c.traffic(100, 80, 50, (SPECIAL_COSTS[3], SPECIAL_COSTS[5]), (0, 0xF5), 3)
    seeds["extreme_costs"] = c

    c = Controller(31)
    for k in range(60):
        c.write(k, cost(k), 2, drain=(k % 5 == 0))
    c.write(3, cost(9), 9)  # a rewrite
    c.op(Controller.ADAPT).op(Controller.UPDATE_GHOSTS)
    c.op(Controller.SET_CLOCK, u64(5)).write(200, cost(1), 1)  # the clock goes back
    c.op(Controller.CLEAR)
    c.op(Controller.FRESH_WRITE, cost(1), b"\x01")
    c.op(Controller.POPITEM).op(Controller.POPITEM)
    seeds["rewrite_clear_adapt"] = c

    for name, size_byte, extra in [
        ("size_zero", 0xF6, b""),
        ("size_above_max", 0xF8, b""),
        ("size_all_ones", 0xF9, b""),
        ("size_huge", 0xFB, u64(1 << 40)),
    ]:
        c = Controller(size_byte)
        c.data += extra
        seeds[name] = c
    return seeds


class Engine:
    ACCESS, PROXY_ACCESS, UPDATE, ERASE, PROXY_ERASE, EVICT, PROXY_EVICT = 0, 8, 12, 14, 15, 16, 17
    MOVE, PROXY_MOVE, CLEAR, RESET, COPY, DROP_TWIN, DUMMY, COPY_PROXY, CLOCK, TRAFFIC = (
        18,
        20,
        21,
        22,
        23,
        24,
        25,
        26,
        27,
        28,
    )

    def __init__(self, q_byte: int, clock: int = 1_000) -> None:
        self.data = bytearray(u64(clock) + bytes([q_byte]))

    def op(self, code: int, which: int = 0, *args: bytes) -> "Engine":
        self.data += bytes([code, which]) + b"".join(args)
        return self

    def access(self, key: int, c: bytes = cost(4), v: int = 1, proxy: int = -1) -> "Engine":
        if proxy < 0:
            return self.op(self.ACCESS, 0, bytes([key]), c, bytes([v]))
        return self.op(self.PROXY_ACCESS, proxy, bytes([key]), c, bytes([v]))

    def move(self, src: int, dest: int, proxy: int = -1) -> "Engine":
        if proxy < 0:
            return self.op(self.MOVE, 0, bytes([src + 4 * dest]))
        return self.op(self.PROXY_MOVE, proxy, bytes([src + 4 * dest]))

    def traffic(
        self,
        main: bool,
        count: int,
        span: int,
        costs: tuple,
        values: tuple,
        drain: bool,
        seed: int,
        proxy: int = 0,
    ) -> "Engine":
        which = (2 if main else 0) | proxy
        return self.op(
            self.TRAFFIC,
            which,
            bytes([count]),
            u16(span - 1),
            costs[0],
            costs[1],
            bytes([values[0]]),
            bytes([values[1]]),
            bytes([int(drain)]),
            u16(seed),
        )


def engine_seeds() -> dict:
    seeds = {}

    e = Engine(0)  # quantum 1: 16 entries
    for k in range(30):
        e.access(k, cost(k % 6), k)
    for k in range(0, 30, 4):
        e.access(k)
    for _ in range(8):
        e.op(Engine.EVICT)
    e.op(Engine.UPDATE, 0, bytes([0xF3, 2]), cost(50), b"\x07")
    e.op(Engine.ERASE, 0, bytes([0xF3, 0]))
    seeds["fill_and_evict"] = e

    e = Engine(3)  # quantum 4: 64 entries
    e.traffic(True, 100, 200, (cost(4), cost(40)), (1, 3), True, 1)
    for _ in range(2):
        e.move(0, 2)  # FIFO down to 0 quanta
    e.move(1, 0)
    for _ in range(6):
        e.move(1, 2)  # ALRU down to 0
    e.traffic(True, 100, 200, (cost(4), cost(40)), (1, 3), False, 2)
    e.move(2, 1).move(3, 0).move(0, 0)
    seeds["quantum_moves"] = e

    e = Engine(1)
    e.traffic(True, 40, 100, (cost(4), cost(8)), (1, 2), True, 3)
    e.op(Engine.COPY, 0)
    e.traffic(True, 60, 100, (cost(4), cost(8)), (1, 2), True, 4)
    e.move(2, 0)
    e.op(Engine.COPY, 2)  # assignment onto the existing twin
    e.access(7).op(Engine.CLEAR, 2).op(Engine.RESET, 2).op(Engine.DROP_TWIN)
    seeds["copies"] = e

    e = Engine(2)
    e.traffic(False, 60, 100, (cost(4), cost(8)), (1, 2), False, 5, proxy=0)
    e.op(Engine.DUMMY, 2)  # proxy 0 plays dead
    e.access(1, proxy=0).op(Engine.CLEAR, 0).move(0, 1, proxy=0)
    e.op(Engine.COPY_PROXY, 1)  # proxy 1 = proxy 0 (dummy source)
    e.op(Engine.PROXY_EVICT, 1).op(Engine.DUMMY, 0)  # back to normal
    e.op(Engine.PROXY_ERASE, 0, bytes([0xF3, 1]))
    e.op(Engine.COPY_PROXY, 3)  # proxy 1 assigned
    seeds["proxies"] = e

    e = Engine(4)
    for i, sc in enumerate(SPECIAL_COSTS):
        e.access(i, sc, 1)
    for i, sv in enumerate(SPECIAL_VALUES):
        e.access(100 + i, cost(8), 0)
        e.data[-1:] = sv
    e.op(Engine.CLOCK, 1, u64(0))
    e.traffic(True, 200, 300, (SPECIAL_COSTS[3], SPECIAL_COSTS[11]), (0xF5, 1), True, 6)
    e.move(2, 0)
    seeds["extreme_costs"] = e

    e = Engine(0xF1)  # quantum 16: 256 entries
    e.traffic(True, 255, 600, (cost(1), cost(100)), (1, 100), True, 9)
    e.move(2, 1).move(2, 1).move(0, 2)
    e.traffic(True, 255, 600, (cost(1), cost(100)), (1, 100), True, 10)
    seeds["large"] = e
    return seeds


def adapts_early() -> Controller:
    """Traffic on 16 entries that the package's options adapt to before the
    period's end, four times in a row (found by the fuzzer)."""
    c = Controller(0, clock=0x0000_0400_0000_03E8)
    c.write(0, cost(0), 0).op(Controller.WRITE, b"\x00", cost(0), SPECIAL_VALUES[3])
    wide = ((cost(1), cost(200)), (1, 200))
    for span, seed in [(600, 0), (1500, 1), (88, 2)]:
        c.traffic(255, span, 60, *wide, seed)
    c.traffic(255, 1500, 60, wide[0], (0, 200), 3)
    c.traffic(255, 88, 23, (b"\xef" + u64(0x0FC801C8013C05DB), cost(0)), (23, 60), 51201)
    c.write(200, cost(18), 0)
    return c.traffic(255, 1500, 60, *wide, 19)


# Seeds that also run with the package's options, and the variations of the
# ghosts they run with. Those that fill and adapt reach the early
# adaptations and the noise test; a rejected size is rejected alike.
TUNED_SEEDS = [
    "fill_and_overflow",
    "traffic_adapts",
    "traffic_large",
    "extreme_costs",
    "rewrite_clear_adapt",
    "size_zero",
]
VARIED_SEEDS = {
    "traffic_adapts": Controller.SEPARATE_SKETCHES | Controller.CAPPED_GHOSTS,
    "rewrite_clear_adapt": Controller.SALTED | Controller.CAPPED_GHOSTS,
}


def main() -> None:
    controller = controller_seeds()
    out = ROOT / "corpus" / "controller_fuzz"
    out.mkdir(parents=True, exist_ok=True)
    for name, seed in controller.items():
        (out / name).write_bytes(seed.options(0))
    for name in TUNED_SEEDS:
        (out / f"tuned_{name}").write_bytes(controller[name].options(Controller.TUNED))
    (out / "tuned_adapts_early").write_bytes(adapts_early().options(Controller.TUNED))
    for name, bits in VARIED_SEEDS.items():
        (out / f"varied_{name}").write_bytes(controller[name].options(bits))
        (out / f"tuned_varied_{name}").write_bytes(controller[name].options(Controller.TUNED | bits))
    out = ROOT / "corpus" / "engine_fuzz"
    out.mkdir(parents=True, exist_ok=True)
    for name, seed in engine_seeds().items():
        (out / name).write_bytes(bytes(seed.data))


if __name__ == "__main__":
    main()
