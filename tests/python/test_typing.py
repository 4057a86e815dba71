"""Types: the package passes mypy --strict, the decorator keeps the types of
what it wraps, and the stubs of the extension and of the package's C core
say what they really accept.

pybind11 methods carry no introspectable signature (mypy's stubtest can only
check that the same members exist), so the stub is held against the signature
pybind11 writes on the first line of every docstring.
"""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from corvane_cache._core import MappingCore

# Built for CPython 3.12 only, as is mypy in the project's environments.
_corvane_cache_impl = pytest.importorskip("_corvane_cache_impl")
CorvaneCacheImpl = _corvane_cache_impl.CorvaneCacheImpl

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "_corvane_cache_impl-stubs" / "__init__.pyi"


# Every supported version: a name typing gained later (Self, Unpack) must not
# be imported from it at run time.
@pytest.mark.parametrize("version", ["3.10", "3.11", "3.12", "3.13"])
def test_package_passes_mypy_strict(run_mypy, version):
    result = run_mypy("--python-version", version, ROOT / "corvane_cache")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success")


# Each line marked `# reveal: T` must reveal T, each line marked
# `# error: code` must fail with that code, and nothing else may fail.
USAGE = """
from collections.abc import Hashable
from typing import Any

import redis

import math
import time

from corvane_cache import CorvaneCache, EvictionReason, cached
from corvane_cache.redis import tier_of


@cached
def square(x: int) -> int:
    return x * x


@cached(maxsize=64, cost=len, key=lambda url, **kw: url, typed=True)
def body(url: str, *, retries: int = 0) -> bytes:
    return url.encode()


@cached(cost=2.0)
async def fetch(url: str) -> str:
    return url


def _triple(x: int) -> int:
    return 3 * x


triple = cached(_triple, cost=1.0, typed=True)


class Repo:
    @cached
    def load(self, ident: int) -> str:
        return str(ident)


async def main() -> None:
    reveal_type(await fetch("u"))  # reveal: str
    await fetch(1)  # error: arg-type


reveal_type(square(3))  # reveal: int
square("3")  # error: arg-type
square(3, 4)  # error: call-arg
reveal_type(body("u", retries=2))  # reveal: bytes
body("u", retry=2)  # error: call-arg
reveal_type(square.cache_info().hits)  # reveal: int
square.cache_info().miss_cost  # error: attr-defined
reveal_type(square.cache_parameters()["typed"])  # reveal: bool
reveal_type(square.__wrapped__(2))  # reveal: int
reveal_type(square.__qualname__)  # reveal: str
square.cache_clear()
cache: CorvaneCache[Hashable, Any] = square.cache
cache.get(1, default=None)  # error: call-overload
cache.cost_of(key=1)  # error: call-arg
reveal_type(Repo().load(1))  # reveal: str
reveal_type(Repo.load(Repo(), 1))  # reveal: str
Repo.load(Repo(), "1")  # error: arg-type
reveal_type(Repo.load.cache_info().currsize)  # reveal: int
reveal_type(Repo().load.cache_info().misses)  # reveal: int
Repo().load.cache_clear()
reveal_type(triple(1))  # reveal: int
triple("1")  # error: arg-type
cached(cost="1")  # error: call-overload


@cached(remote=redis.Redis(), namespace="shared", ttl=60)
def shared(x: int) -> str:
    return str(x)


reveal_type(shared(1))  # reveal: str
shared("1")  # error: arg-type
reveal_type(tier_of(shared).stats().remote_hits)  # reveal: int
tier_of(shared).close()
cached(remote=redis.Redis(), namespace=1)  # error: call-overload


def on_pair(key: str, value: int) -> None: ...


def on_reason(key: str, value: int, reason: EvictionReason) -> None: ...


# on_evict in either form, def or lambda; a lambda's parameters are Any.
CorvaneCache[str, int](16, on_evict=on_pair)
CorvaneCache[str, int](16, on_evict=on_reason)
CorvaneCache[str, int](16, on_evict=lambda k, v: None)
timed = CorvaneCache[str, int](16, ttl=5.0, timer=time.monotonic, on_evict=lambda k, v, why: None)
timed.on_evict = on_reason
timed.on_evict = lambda k, v: None
CorvaneCache[str, int](16, on_evict=lambda k: None)  # error: arg-type
CorvaneCache[int, int](16, on_evict=on_pair)  # error: arg-type
CorvaneCache[str, int](16, ttl="5")  # error: arg-type
timed.set("k", 1, 2.0, ttl=math.inf)
reveal_type(timed.expire())  # reveal: int
reveal_type(timed.stats().expirations)  # reveal: int
reveal_type(timed.ttl)  # reveal: float | None
"""


def expected_diagnostics(source):
    expected = set()
    for number, line in enumerate(source.splitlines(), start=1):
        if m := re.search(r"# reveal: (.+)$", line):
            expected.add((number, "note", f'Revealed type is "{m.group(1)}"'))
        elif m := re.search(r"# error: ([\w-]+)$", line):
            expected.add((number, "error", m.group(1)))
    return expected


def reported_diagnostics(output, filename):
    reported = set()
    for line in output.splitlines():
        m = re.match(rf".*{re.escape(filename)}:(\d+): (error|note): (.*)$", line)
        if m is None:
            continue
        number, kind, message = int(m.group(1)), m.group(2), m.group(3)
        if kind == "note":
            if message.startswith("Revealed type is"):  # not an error's explanation
                # Older mypy spells builtins in full.
                reported.add((number, kind, message.replace("builtins.", "")))
        else:
            code = re.search(r"\[([\w-]+)\]$", message)
            reported.add((number, kind, code.group(1) if code else message))
    return reported


# The key helpers and cachedmethod, marked as USAGE is.
METHOD_USAGE = """
import asyncio
import threading
from collections.abc import Hashable
from typing import Any

import cachetools

from corvane_cache import CorvaneCache, cachedmethod, keys


class Repo:
    def __init__(self) -> None:
        self.cache: CorvaneCache[Hashable, Any] = CorvaneCache(64)
        self.lock = threading.Lock()

    @cachedmethod(lambda self: self.cache)
    def load(self, ident: int, *, fresh: bool = False) -> str:
        return str(ident)

    @cachedmethod(lambda self: self.cache, key=keys.typedmethodkey, lock=lambda self: self.lock)
    async def fetch(self, url: str) -> bytes:
        return url.encode()


class Peer:
    def __init__(self) -> None:
        self.cache: cachetools.LRUCache[Hashable, str] | None = cachetools.LRUCache(8)

    @cachedmethod(lambda self: self.cache)
    def name(self, x: int) -> str:
        return str(x)


reveal_type(Repo().load(1))  # reveal: str
reveal_type(Repo().load(1, fresh=True))  # reveal: str
Repo().load("1")  # error: arg-type
Repo().load(1, stale=True)  # error: call-arg
reveal_type(Repo.load(Repo(), 1))  # reveal: str
reveal_type(asyncio.run(Repo().fetch("u")))  # reveal: bytes
asyncio.run(Repo().fetch(1))  # error: arg-type
reveal_type(Peer().name(1))  # reveal: str


def number(self: object) -> int:
    return 1


cachedmethod(number)  # error: arg-type
cachedmethod(lambda self: {}, lock=number)  # error: arg-type
key: tuple[Hashable, ...] = keys.hashkey(1, a="x")
by_key: dict[Hashable, int] = {key: 1, keys.typedkey(1.0): 2, keys.methodkey(Repo(), 1): 3}
keys.hashkey([1])  # error: arg-type
keys.methodkey()  # error: call-arg
"""


USAGES = {"cached": USAGE, "keys-and-cachedmethod": METHOD_USAGE}


@pytest.mark.parametrize("source", USAGES.values(), ids=USAGES.keys())
def test_decorated_callables_keep_their_types(tmp_path, run_mypy, source):
    usage = tmp_path / "usage.py"
    usage.write_text(source, encoding="utf-8")
    result = run_mypy(usage)
    assert reported_diagnostics(result.stdout, "usage.py") == expected_diagnostics(source), (
        result.stdout + result.stderr
    )


def pyright_diagnostics(diagnostics):
    """As reported_diagnostics, from pyright's JSON: each revealed type, and
    the lines with an error (pyright's rules are not mypy's codes)."""
    reported = set()
    for d in diagnostics:
        number = d["range"]["start"]["line"] + 1
        if d["severity"] == "information" and (m := re.fullmatch(r'Type of ".*" is "(.*)"', d["message"])):
            reported.add((number, "note", f'Revealed type is "{m.group(1)}"'))
        else:
            reported.add((number, d["severity"], None))
    return reported


@pytest.mark.parametrize("source", USAGES.values(), ids=USAGES.keys())
def test_pyright_agrees_with_mypy_on_the_public_api(tmp_path, run_pyright, source):
    usage = tmp_path / "usage.py"
    usage.write_text(source, encoding="utf-8")
    result, diagnostics = run_pyright(usage)
    expected = {
        (n, kind, None if kind == "error" else what) for n, kind, what in expected_diagnostics(source)
    }
    assert pyright_diagnostics(diagnostics) == expected, result.stdout


# -- the extension's stub against the binding -----------------------------------

# Where the stub is deliberately narrower than pybind11's signature:
# set_and_drain returns its evicted keys as a py::list of ints.
REFINED_RETURNS = {"set_and_drain": ("tuple[bool, list]", "tuple[bool, list[int]]")}
POSITIONAL_ONLY = re.compile(r"arg\d+")  # pybind11's name for an unnamed parameter


def parse_signature(text):
    return ast.parse(f"def {text}: ...").body[0]


def runtime_members():
    """name -> (kind, signature) from pybind11's docstrings."""
    members = {}
    for name, member in vars(CorvaneCacheImpl).items():
        if name.startswith("_") and not name.startswith("__"):
            continue  # pybind11's own, not part of the interface
        if isinstance(member, property):
            assert member.fset is None, f"{name} is writable"
            first = member.fget.__doc__.splitlines()[0]  # "(arg0: ...) -> int"
            members[name] = ("property", parse_signature(name + first))
        elif callable(member) and member.__doc__:
            first = member.__doc__.splitlines()[0]
            assert first.startswith(f"{name}("), f"{name}: no signature in {first!r}"
            members[name] = ("method", parse_signature(first))
    return members


def stub_members(source):
    tree = ast.parse(source)
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == ["CorvaneCacheImpl"]
    members = {}
    for node in classes[0].body:
        if isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            members[node.name] = ("property" if decorators == ["property"] else "method", node)
    return members


def parameters(node):
    """[(name, positional_only, annotation, default)] after self."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    return [
        (
            a.arg,
            i < len(args.posonlyargs),
            ast.unparse(a.annotation) if a.annotation else None,
            ast.unparse(d) if d is not None else None,
        )
        for i, (a, d) in enumerate(zip(positional, defaults))
    ][1:]


def stub_mismatches(stub_source):
    runtime, stub = runtime_members(), stub_members(stub_source)
    problems = [f"{name}: not in the stub" for name in runtime.keys() - stub.keys()]
    problems += [f"{name}: not in the binding" for name in stub.keys() - runtime.keys()]
    for name in sorted(runtime.keys() & stub.keys()):
        (rkind, rsig), (skind, ssig) = runtime[name], stub[name]
        if rkind != skind:
            problems.append(f"{name}: a {rkind}, the stub says {skind}")
            continue
        sargs = ssig.args
        if sargs.vararg or sargs.kwarg or sargs.kwonlyargs:
            problems.append(f"{name}: the binding takes no *args, **kwargs or keyword-only")
        # pybind11 writes no `/`: a parameter it calls argN is positional-only.
        expected = [(n, bool(POSITIONAL_ONLY.fullmatch(n)), a, d) for n, _, a, d in parameters(rsig)]
        if parameters(ssig) != expected:
            problems.append(f"{name}: parameters {parameters(ssig)}, binding {expected}")
        rret, sret = ast.unparse(rsig.returns), ast.unparse(ssig.returns)
        if name in REFINED_RETURNS:
            assert REFINED_RETURNS[name][0] == rret, f"{name}: refinement out of date"
            rret = REFINED_RETURNS[name][1]
        if rret != sret:
            problems.append(f"{name}: returns {sret}, binding {rret}")
    return problems


def test_stub_matches_the_binding_signatures():
    assert stub_mismatches(STUB.read_text(encoding="utf-8")) == []


def test_stub_declares_what_the_module_exports():
    exported = {n for n in vars(_corvane_cache_impl) if not n.startswith("_")}
    declared = {
        node.name
        for node in ast.parse(STUB.read_text(encoding="utf-8")).body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef))
    }
    assert exported == declared == {"CorvaneCacheImpl"}


# Stub edits that the comparison must notice; a check that cannot fail is no check.
DEFECTS = {
    "wrong-parameter-type": (
        "def __contains__(self, arg0: typing.SupportsInt | typing.SupportsIndex, /)",
        "def __contains__(self, arg0: int, /)",
    ),
    "keyword-allowed": (
        "def __delitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex, /)",
        "def __delitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex)",
    ),
    "renamed-parameter": ("key: typing.SupportsInt", "k: typing.SupportsInt"),
    "wrong-default": ("= (0.0, 0)", "= (1.0, 0)"),
    "wrong-return": ("def keys(self) -> list[int]", "def keys(self) -> list[str]"),
    "wrong-refinement": ("-> tuple[bool, list[int]]", "-> tuple[bool, list[str]]"),
    "missing-member": ("    def empty(self) -> bool: ...\n", ""),
    "extra-member": (
        "    def empty(self) -> bool: ...\n",
        "    def empty(self) -> bool: ...\n    def full(self) -> bool: ...\n",
    ),
    "property-as-method": ("    @property\n    def currsize", "    def currsize"),
}


@pytest.mark.parametrize("old, new", DEFECTS.values(), ids=DEFECTS.keys())
def test_stub_comparison_notices(old, new):
    source = STUB.read_text(encoding="utf-8")
    assert old in source
    assert stub_mismatches(source.replace(old, new, 1)) != []


def run_stubtest(tmp_path, module, allowlist):
    """mypy's stubtest on module, as installed, against the stubs under
    tmp_path / "path"; allowlist maps each ignored error to its reason."""
    allowlist_file = tmp_path / "allowlist.txt"
    allowlist_file.write_text("".join(f"{name}  # {why}\n" for name, why in allowlist.items()))
    return subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist_file), module],
        cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(tmp_path / "path")},
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_stubtest_finds_no_difference(tmp_path):
    path = tmp_path / "path"
    path.mkdir()
    (path / "_corvane_cache_impl.pyi").write_text(STUB.read_text(encoding="utf-8"))
    allowlist = {
        "_corvane_cache_impl.CorvaneCacheImpl": "a pybind11 class has pybind11's metaclass, which a stub cannot name"
    }
    result = run_stubtest(tmp_path, "_corvane_cache_impl", allowlist)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


# -- the package core's stub against the core -----------------------------------

CORE_STUB = ROOT / "corvane_cache" / "_core.pyi"


def test_stubtest_finds_no_difference_in_the_core(tmp_path):
    path = tmp_path / "path"
    path.mkdir()
    (path / "corvane_cache").symlink_to(ROOT / "corvane_cache", target_is_directory=True)
    allowlist = {
        f"corvane_cache._core.{name}": "a type variable of the stub's generics, absent at runtime"
        for name in ("K", "V", "T")
    }
    result = run_stubtest(tmp_path, "corvane_cache._core", allowlist)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


# A value for each parameter the core's stub names.
ARGUMENTS = {
    "maxsize": 16,
    "on_evict": None,
    "cost_check": None,
    "reference": False,
    "item": int,
    "key": "k",
    "value": 1,
    "default": 0,
    "cost": 2.0,
    "refuse": False,
    "evict": [],
    "timer": None,
    "ttl": 1.0,
    "monotonic": False,
    "with_reason": False,
    "callback": None,
    "hits": 0,
    "misses": 0,
    "miss_cost": 0.0,
    "evictions": 0,
    "rejections": 0,
    "adaptations": 0,
    "expirations": 0,
}


def call_core(name, positional, keywords):
    args = [ARGUMENTS[n] for n in positional]
    kwargs = {n: ARGUMENTS[n] for n in keywords}
    if name == "__init__":
        return MappingCore(*args, **kwargs)
    core = MappingCore(16, None, None)
    core.set("k", 1)
    return getattr(core, name)(*args, **kwargs)


def keyword_refusals(stub_source):
    """Each call that the stub lets pass a parameter by keyword and the core
    refuses with TypeError.

    stubtest compares the stub with the methods' text signatures; this
    calls them: every parameter the stub does not make positional-only is
    passed by keyword (with the ones before it by position) to a core
    holding the key "k".
    """
    core = next(
        node
        for node in ast.parse(stub_source).body
        if isinstance(node, ast.ClassDef) and node.name == "MappingCore"
    )
    refusals = []
    for node in core.body:
        if not isinstance(node, ast.FunctionDef) or "property" in map(ast.unparse, node.decorator_list):
            continue
        args = node.args
        params = [a.arg for a in args.posonlyargs + args.args][1:]  # after self or cls
        first_keyword = max(len(args.posonlyargs) - 1, 0)
        keyword_only = [a.arg for a in args.kwonlyargs]
        for i in range(first_keyword, len(params) + bool(keyword_only)):
            positional, keywords = params[:i], params[i:] + keyword_only
            try:
                call_core(node.name, positional, keywords)
            except TypeError as error:
                refusals.append(
                    f"{node.name}({', '.join(positional + [k + '=' for k in keywords])}): {error}"
                )
    return refusals


def test_core_stub_allows_no_keyword_the_core_refuses():
    assert keyword_refusals(CORE_STUB.read_text(encoding="utf-8")) == []


# Stub edits that let a caller pass by keyword what the core takes by position only.
CORE_DEFECTS = {
    "get-default": (
        "def get(self, key: K, default: None = None, /)",
        "def get(self, key: K, default: None = None)",
    ),
    "pop-key": ("def pop(self, key: K, /)", "def pop(self, key: K)"),
    "set-value": ("def set(self, key: K, value: V, /,", "def set(self, key: K, /, value: V,"),
    "cost_of-key": ("def cost_of(self, key: K, /)", "def cost_of(self, key: K)"),
    "getitem-key": ("def __getitem__(self, key: K, /)", "def __getitem__(self, key: K)"),
}


@pytest.mark.parametrize("old, new", CORE_DEFECTS.values(), ids=CORE_DEFECTS.keys())
def test_core_stub_check_notices(old, new):
    source = CORE_STUB.read_text(encoding="utf-8")
    assert old in source
    assert keyword_refusals(source.replace(old, new, 1)) != []
