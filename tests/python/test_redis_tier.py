"""corvane_cache.redis against a real redis-server: the two tiers, costs that
travel, coherence between tiers within the lease, entries that must be
refused, values that stay local, expiry, failures survived and counted, and
the decorator's one computation per key.

Each TieredCache here stands for a process: it has its own local cache,
client, subscription and origin, so two of them in one test process see each
other only through the server, as two processes would.
"""

import asyncio
import logging
import pickle
import threading
import time

import pytest
import redis

from corvane_cache import CorvaneCache, cached
from corvane_cache.redis import JSON, AsyncTieredCache, Remote, Serializer, TieredCache, tier_of
from corvane_cache.redis._codec import Sealer, encode_key

WAIT = 10.0  # seconds; only reached when a test is already failing
MAX_STALE = 0.3


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.002)


@pytest.fixture
def client(redis_server):
    c = redis_server.client()
    c.flushall()
    yield c
    c.close()


@pytest.fixture
def make_tier(redis_server, client):
    """Makes connected tiers, each with its own client, on an empty server;
    closes them after the test."""
    made = []

    def make(namespace="ns", *, maxsize=64, connect=True, server=redis_server, **options):
        options.setdefault("max_stale", MAX_STALE)
        options.setdefault("retry_interval", 0.05)
        c = server.client(timeout=options.pop("timeout", 1.0))
        tier = TieredCache(CorvaneCache(maxsize), c, namespace=namespace, **options)
        made.append((tier, c))
        if connect:
            assert tier.wait_connected(WAIT)
        return tier

    yield make
    for tier, c in made:
        tier.close()
        c.close()


def after_the_bound(since):
    """Sleeps until max_stale has passed since a write returned: from then on
    every tier must see it."""
    time.sleep(max(0.0, since + MAX_STALE - time.monotonic()))


def settled(tier, invalidations):
    """Waits until tier has applied that many invalidations, so that a read
    right after a write in another tier is not raced by the write's own
    invalidation (which drops a copy just fetched; correct, but not what
    these tests look at)."""
    wait_until(lambda: tier.stats().invalidations >= invalidations, "the invalidations")


def counts(tier, *names):
    stats = tier.stats()
    return tuple(getattr(stats, n) for n in names)


# -- reads, writes, costs --------------------------------------------------------


def test_reads_go_local_then_remote_then_miss(client, make_tier):
    a, b = make_tier(), make_tier()
    a.set(("user", 1), {"name": "Ada"}, cost=2.5)
    assert b.get(("user", 1)) == {"name": "Ada"}  # from Redis
    wait_until(lambda: b.get(("user", 1)) is not None and b.stats().local_hits, "a local hit")
    assert b.get(("user", 2), "none") == "none"
    s = b.stats()
    assert s.local_hits >= 1 and s.remote_hits >= 1 and s.misses == 1


def test_a_lookup_counts_once(make_tier):
    a, b = make_tier(), make_tier()
    a.set("k", 1)
    wait_until(lambda: b.stats().invalidations == 1, "a's invalidation")
    for _ in range(3):
        b.get("k")
    b.get("absent")
    s = b.stats()
    assert (s.remote_hits, s.local_hits, s.misses) == (1, 2, 1)


def test_cost_travels_with_the_value(make_tier):
    a, b = make_tier(), make_tier()
    a.set("report", b"%PDF", cost=7.25)
    settled(b, 1)
    assert b["report"] == b"%PDF"
    assert b._local.cost_of("report") == 7.25


def test_mapping_operations(make_tier):
    a, b = make_tier(), make_tier()
    a["x"] = 1
    a[(1, "y")] = 2
    assert sorted(b, key=repr) == sorted(["x", (1, "y")], key=repr) and len(b) == 2
    del b["x"]
    assert "x" not in b
    after_the_bound(time.monotonic())
    assert "x" not in a
    with pytest.raises(KeyError):
        del b["x"]
    with pytest.raises(KeyError):
        b["x"]
    assert b.delete((1, "y")) and not b.delete((1, "y"))


def test_clear_empties_the_namespace_everywhere_and_nothing_else(client, make_tier):
    a, b, other = make_tier(), make_tier(), make_tier("other")
    a.set("k", 1)
    other.set("k", 2)
    assert b.get("k") == 1
    a.clear()
    after_the_bound(time.monotonic())
    assert b.get("k") is None and a.get("k") is None
    assert other.get("k") == 2
    assert len(client.keys(b"cv:2:ns:*")) == 0


@pytest.mark.parametrize(
    "key", ["a*b", "[x]", "q?", "back\\slash"], ids=["star", "brackets", "question", "backslash"]
)
def test_namespace_with_glob_characters_is_scanned_literally(make_tier, key):
    a, neighbour = make_tier(key), make_tier(key + "x")
    a.set(1, "mine")
    neighbour.set(1, "theirs")
    assert list(a) == [1]
    a.clear()
    assert neighbour.get(1) == "theirs"


def test_unsupported_key_raises_type_error(make_tier):
    tier = make_tier()
    with pytest.raises(TypeError, match="cannot be shared across processes"):
        tier.set(object(), 1)
    with pytest.raises(TypeError):
        tier.get([1])


# -- coherence -------------------------------------------------------------------


@pytest.mark.parametrize("write", ["set", "delete"])
def test_write_reaches_other_local_tiers_within_the_bound(make_tier, write):
    a, b = make_tier(), make_tier()
    a.set("k", "old")
    wait_until(lambda: b.get("k") == "old" and b._local._peek("k", None) is not None, "b's local copy")
    before = b.stats().local_hits
    assert b.get("k") == "old" and b.stats().local_hits == before + 1  # served locally
    if write == "set":
        a.set("k", "new")
    else:
        a.delete("k")
    # The bound: a read that starts max_stale after the write returned sees it.
    after_the_bound(time.monotonic())
    assert b.get("k") == ("new" if write == "set" else None)


def test_local_tier_is_cleared_when_the_subscription_comes_back(client, make_tier):
    a, b = make_tier(), make_tier()
    a.set("k", "old")
    wait_until(lambda: b.get("k") == "old" and b._local._peek("k", None) is not None, "b's local copy")
    # Drop every subscriber's connection; what a publishes meanwhile is lost to b.
    # Under load b may already have renewed its subscription once (a missed
    # ping), so the resync owed is one after the kill, and b may serve its
    # copy until it notices the kill: the test waits for both, and fails if b
    # never resyncs or keeps the old value.
    resyncs = b.stats().resyncs
    client.client_kill_filter(_type="pubsub")
    a.set("k", "new")
    wait_until(
        lambda: b.stats().resyncs > resyncs and b.wait_connected(0) and b.get("k") == "new",
        "b to resubscribe and drop its old copy",
    )


def test_lease_stops_local_reads_when_pongs_stop(make_tier, client):
    tier = make_tier()
    tier.set("k", 1)
    wait_until(lambda: tier._local._peek("k", None) is not None, "the local copy")
    client.client_pause(int(MAX_STALE * 3000))  # no pongs for three bounds
    try:
        wait_until(lambda: not tier.wait_connected(0), "the lease to lapse")
    finally:
        client.client_unpause()
    wait_until(lambda: tier.wait_connected(0), "the lease to come back")


# -- untrusted bytes -------------------------------------------------------------


def forge(namespace, key, value, *, secret=None, serializer=None):
    return Sealer(
        namespace.encode(), serializer or Serializer("pickle", pickle.dumps, pickle.loads), secret
    ).seal(encode_key(key), value, 1.0)


def value_key(namespace, key):
    return b"cv:%d:%s:v:" % (len(namespace), namespace.encode()) + encode_key(key)


# What someone else put at the key's place in Redis, and the counter it bumps.
STORED = {
    "garbage": (lambda c, vk: c.set(vk, b"\x80\x04garbage"), {}, "refused"),
    "truncated": (lambda c, vk: c.set(vk, forge("ns", "k", "v")[:-3]), {}, "refused"),
    "other-namespace": (lambda c, vk: c.set(vk, forge("elsewhere", "k", "v")), {}, "refused"),
    "other-key": (lambda c, vk: c.set(vk, forge("ns", "j", "v")), {}, "refused"),
    "list-not-string": (lambda c, vk: c.rpush(vk, b"v"), {}, "refused"),
    "json-for-pickle": (lambda c, vk: c.set(vk, forge("ns", "k", "v", serializer=JSON)), {}, "refused"),
    "unsigned": (lambda c, vk: c.set(vk, forge("ns", "k", "v")), {"secret": b"s3cret"}, "signature_failures"),
    "other-secret": (
        lambda c, vk: c.set(vk, forge("ns", "k", "v", secret=b"guess")),
        {"secret": b"s3cret"},
        "signature_failures",
    ),
}


@pytest.mark.parametrize("store, options, counter", STORED.values(), ids=STORED.keys())
def test_foreign_entry_is_a_counted_miss(client, make_tier, store, options, counter):
    tier = make_tier(**options)
    store(client, value_key("ns", "k"))
    assert tier.get("k", "default") == "default"
    assert counts(tier, counter, "misses", "remote_hits") == (1, 1, 0)


def test_with_a_secret_a_forged_pickle_is_never_loaded(client, make_tier):
    loaded = []
    spy = Serializer("pickle", pickle.dumps, lambda data: loaded.append(data) or pickle.loads(data))
    writer, reader = make_tier(secret=b"s3cret", serializer=spy), make_tier(secret=b"s3cret", serializer=spy)
    writer.set("k", "genuine")
    assert reader.get("k") == "genuine" and len(loaded) == 1
    # Someone who can write to the server but has no secret; a process that
    # has no local copy reads it.
    client.set(value_key("ns", "k"), forge("ns", "k", "forged", serializer=spy))
    late = make_tier(secret=b"s3cret", serializer=spy)
    assert late.get("k") is None
    assert len(loaded) == 1 and late.stats().signature_failures == 1


def test_values_above_the_limit_stay_local_and_drop_the_old_shared_one(client, make_tier):
    a, b = make_tier(max_value_bytes=200), make_tier(max_value_bytes=200)
    a.set("k", b"small")
    assert b.get("k") == b"small"
    a.set("k", b"x" * 1000)
    assert a.get("k") == b"x" * 1000  # local
    assert client.get(value_key("ns", "k")) is None
    wait_until(lambda: b.get("k") is None, "b to drop its copy")
    assert a.stats().local_only == 1


def test_unserializable_value_stays_local_and_is_logged_once(make_tier, caplog):
    tier = make_tier()
    with caplog.at_level(logging.WARNING, logger="corvane_cache.redis"):
        tier.set("f", lambda: 1)
        tier.set("g", lambda: 2)
    assert tier.stats().local_only == 2
    assert len([r for r in caplog.records if "stays local" in r.getMessage()]) == 1


# -- expiry ----------------------------------------------------------------------


def test_ttl_expires_both_tiers(client, make_tier):
    a, b = make_tier(ttl=0.3), make_tier(ttl=0.3)
    a.set("k", 1)
    assert 0 < client.pttl(value_key("ns", "k")) <= 300
    assert b.get("k") == 1
    set_at = time.monotonic()
    wait_until(lambda: a.get("k") is None and b.get("k") is None, "expiry")
    assert time.monotonic() - set_at >= 0.2


# -- failures --------------------------------------------------------------------


@pytest.fixture
def own_server(tmp_path):
    """A server of the test's own, to kill and restart."""
    from redis_server import RedisServer

    server = RedisServer(tmp_path)
    yield server
    server.stop()


def test_server_killed_and_restarted_mid_run(own_server, make_tier, caplog):
    a, b = make_tier(server=own_server), make_tier(server=own_server)
    calls = []

    @cached(remote=Remote(own_server.client(), retry_interval=0.05, max_stale=MAX_STALE), namespace="f")
    def f(x):
        calls.append(x)
        return (x, len(calls))

    try:
        a.set("k", "before")
        wait_until(lambda: b.get("k") == "before" and b._local._peek("k", None) is not None, "b's copy")
        # A subscription that stops answering its pings in time (a loaded
        # machine) is renewed, and renewing drops the local copies; b's copy
        # is only owed while b has not resynced since it was made.
        resyncs = b.stats().resyncs
        assert f(1) == (1, 1)
        with caplog.at_level(logging.INFO, logger="corvane_cache.redis"):
            own_server.kill()
            # Calls keep working (local copies, local writes, computations)
            # while every tier finds out.
            deadline = time.monotonic() + WAIT
            i = 0
            while not all(t.stats().remote_errors for t in (a, b, tier_of(f))):
                assert time.monotonic() < deadline, "a tier never noticed the server was gone"
                copy = b.get("k")
                assert copy == "before" or b.stats().resyncs != resyncs
                a.set("j", i)
                assert a.get("j") == i
                assert f(2)[0] == 2
                i += 1

            # Logged once per tier: the episode's first error.
            def warnings():
                return sorted(
                    r.getMessage().split(":")[0] for r in caplog.records if r.levelno == logging.WARNING
                )

            wait_until(lambda: len(warnings()) >= 3, "the warnings")
            for _ in range(10):
                b.get("k"), a.set("j", -1), f(3)
            assert warnings() == ["namespace 'f'", "namespace 'ns'", "namespace 'ns'"]
            own_server.start()
            wait_until(
                lambda: all(t.wait_connected(0) and not t._failing for t in (a, b, tier_of(f))),
                "every tier to resubscribe",
            )
            infos = [
                r for r in caplog.records if r.levelno == logging.INFO and "answers again" in r.getMessage()
            ]
            assert len(infos) == 3
        # No copy from before the restart is served after it: the server came
        # back empty, and b's local tier was cleared when it resubscribed.
        assert b.stats().resyncs == 1
        assert b.get("k") is None
        # The write made while the server was down was deleted from the server
        # when it answered again: nobody reads an older value of j.
        assert b.get("j") is None and a.get("j") is None
        assert warnings() == ["namespace 'f'", "namespace 'ns'", "namespace 'ns'"]
        a.set("k", "after")
        after_the_bound(time.monotonic())
        assert b.get("k") == "after"
        assert f(1) == (1, len(calls)) and calls.count(1) == 2
    finally:
        tier_of(f).close()


def test_a_second_outage_is_a_second_episode(own_server, make_tier, caplog):
    tier = make_tier(server=own_server)
    with caplog.at_level(logging.WARNING, logger="corvane_cache.redis"):
        for _ in range(2):
            own_server.kill()
            for _ in range(5):
                tier.set("k", 1)
                tier.get("k")
            own_server.start()
            wait_until(lambda: tier.wait_connected(0) and not tier._failing, "recovery")
    assert len(caplog.records) == 2


def test_slow_server_times_out_and_calls_go_on(client, make_tier):
    tier = make_tier(timeout=0.1)
    tier.set("k", 1)
    client.client_pause(1000, all=True)
    try:
        tier.set("k", 2)  # times out
        assert tier.get("k") == 2  # from the local tier
        assert tier.stats().remote_errors >= 1
    finally:
        client.client_unpause()
    wait_until(lambda: tier.wait_connected(0) and not tier._failing, "recovery")
    # The write that timed out is either applied or deleted: never the old value.
    assert make_tier().get("k") in (None, 2)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.get("k"),
        lambda t: t.set("k", 1),
        lambda t: t.delete("k"),
    ],
    ids=["get", "set", "delete"],
)
def test_strict_raises_instead(own_server, make_tier, call):
    tier = make_tier(server=own_server, strict=True)
    own_server.kill()
    with pytest.raises(redis.ConnectionError):
        call(tier)


# -- construction ----------------------------------------------------------------


BAD_OPTIONS = {
    "namespace-empty": ({"namespace": ""}, ValueError),
    "namespace-bytes": ({"namespace": b"ns"}, TypeError),
    "ttl-negative": ({"ttl": -1}, ValueError),
    "ttl-nan": ({"ttl": float("nan")}, ValueError),
    "secret-empty": ({"secret": b""}, ValueError),
    "secret-int": ({"secret": 3}, TypeError),
    "max-value-bytes": ({"max_value_bytes": -1}, ValueError),
    "serializer": ({"serializer": "yaml"}, TypeError),
    "max-stale-zero": ({"max_stale": 0}, ValueError),
}


@pytest.mark.parametrize("options, error", BAD_OPTIONS.values(), ids=BAD_OPTIONS.keys())
def test_bad_options_are_refused(client, options, error):
    options = {"namespace": "ns", **options}
    with pytest.raises(error):
        TieredCache(CorvaneCache(16), client, **options)


def test_bad_clients_are_refused(redis_server):
    with pytest.raises(TypeError, match="AsyncTieredCache"):
        TieredCache(CorvaneCache(16), redis_server.client(asyncio=True), namespace="ns")
    with pytest.raises(TypeError, match="CorvaneCache"):
        TieredCache({}, redis_server.client(), namespace="ns")
    decoding = redis.Redis(port=redis_server.port, decode_responses=True)
    with pytest.raises(ValueError, match="decode_responses"):
        TieredCache(CorvaneCache(16), decoding, namespace="ns")
    decoding.close()


# -- cached(remote=...) ----------------------------------------------------------


def test_cached_computes_once_across_tiers_and_threads(redis_server, client):
    computed = []
    gate = threading.Barrier(6)

    def make():
        @cached(remote=Remote(redis_server.client(), max_stale=MAX_STALE), namespace="slow", cost=3.0)
        def slow(x):
            computed.append(x)
            time.sleep(0.05)
            return x * 10

        return slow

    # Two "processes", three threads each, all asking for the same keys at once.
    functions = [make(), make()]
    results = []

    def run(f):
        gate.wait(WAIT)
        results.append([f(k) for k in range(3)])

    threads = [threading.Thread(target=run, args=(f,)) for f in functions for _ in range(3)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT)
        assert results == [[0, 10, 20]] * 6
        assert sorted(computed) == [0, 1, 2]
        # The process that did not compute a key ranks it by the computing one's
        # cost. A resync under load drops local copies: such a key is fetched
        # again, from Redis, not computed.
        costs = set()
        for f in functions:
            for k in range(3):
                if ((k,), ()) not in f.cache:
                    assert f(k) == k * 10
                costs.add(f.cache.cost_of(((k,), ())))
        assert costs == {3.0}
        assert sorted(computed) == [0, 1, 2]
    finally:
        for f in functions:
            tier_of(f).close()


def test_waiter_computes_when_the_holder_never_finishes(redis_server, client):
    @cached(remote=Remote(redis_server.client(), lock_wait=0.2), namespace="stuck")
    def f(x):
        return x + 1

    try:
        # A holder that died without its lock expiring in time.
        client.set(b"cv:5:stuck:l:" + encode_key(((1,), ())), b"someone", px=60_000)
        started = time.monotonic()
        assert f(1) == 2
        assert 0.2 <= time.monotonic() - started < WAIT
        assert tier_of(f).stats().lock_timeouts == 1
    finally:
        tier_of(f).close()


def test_waiter_takes_over_when_the_lock_expires(redis_server, client):
    @cached(remote=Remote(redis_server.client()), namespace="gone")
    def f(x):
        return x + 1

    try:
        client.set(b"cv:4:gone:l:" + encode_key(((1,), ())), b"dead", px=150)
        assert f(1) == 2
        assert tier_of(f).stats().lock_timeouts == 0
    finally:
        tier_of(f).close()


def test_cached_remote_local_tier_runs_the_policy_asked_for(redis_server):
    for policy in ("corvane", "reference"):

        @cached(remote=Remote(redis_server.client()), namespace="policy-" + policy, policy=policy)
        def f(x):
            return x + 1

        try:
            assert f(1) == 2
            assert f.cache.policy == policy
        finally:
            tier_of(f).close()


def test_cached_namespace_needs_remote():
    # ttl without remote is the local cache's time to live (test_decorator.py).
    with pytest.raises(TypeError, match="namespace"):
        cached(namespace="x")


def test_cached_timer_is_refused_with_remote(client):
    # The shared tier's entries expire on the server's clock.
    with pytest.raises(TypeError, match="timer"):
        cached(remote=client, namespace="ns", timer=lambda: 0.0)


def test_cached_remote_checks_its_client(redis_server):
    with pytest.raises(TypeError, match="namespace"):
        cached(remote=redis_server.client())(lambda x: x)
    with pytest.raises(TypeError, match="redis.asyncio"):

        @cached(remote=redis_server.client(), namespace="n")
        async def f(x):
            return x


def test_cached_remote_refuses_unshareable_arguments(redis_server):
    @cached(remote=redis_server.client(), namespace="args")
    def f(x):
        return x

    try:
        with pytest.raises(TypeError, match="cannot be shared"):
            f(object())
        assert f((1, "a")) == (1, "a")
    finally:
        tier_of(f).close()


# -- asyncio ---------------------------------------------------------------------


def run_async(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, WAIT))


def test_async_tiers_share_values_and_invalidations(redis_server):
    async def main():
        clients = [redis_server.client(asyncio=True) for _ in range(2)]
        a, b = (AsyncTieredCache(CorvaneCache(64), c, namespace="ans", max_stale=MAX_STALE) for c in clients)
        try:
            assert await a.wait_connected(WAIT) and await b.wait_connected(WAIT)
            await a.set("k", [1, 2], cost=4.0)
            while b.stats().invalidations < 1:  # a's own invalidation, as in settled()
                await asyncio.sleep(0.002)
            assert await b.get("k") == [1, 2] and b._local.cost_of("k") == 4.0
            await a.set("k", "new")
            done = time.monotonic()
            await asyncio.sleep(max(0.0, done + MAX_STALE - time.monotonic()))
            assert await b.get("k") == "new"
            assert await b.delete("k") and await b.get("k") is None
            await asyncio.sleep(MAX_STALE)
            assert await a.get("k") is None
            return b.stats()
        finally:
            for tier, c in zip((a, b), clients):
                await tier.aclose()
                await c.aclose()

    stats = run_async(main())
    assert stats.remote_hits >= 2 and stats.invalidations >= 1


def test_async_cached_computes_once_across_tiers(redis_server):
    computed = []

    def make(c):
        @cached(remote=c, namespace="aslow")
        async def slow(x):
            computed.append(x)
            await asyncio.sleep(0.05)
            return -x

        return slow

    async def main():
        clients = [redis_server.client(asyncio=True) for _ in range(2)]
        functions = [make(c) for c in clients]
        try:
            return await asyncio.gather(*(f(k) for f in functions for k in (1, 2, 1, 2)))
        finally:
            for f, c in zip(functions, clients):
                await tier_of(f).aclose()
                await c.aclose()

    assert run_async(main()) == [-1, -2, -1, -2] * 2
    assert sorted(computed) == [1, 2]
