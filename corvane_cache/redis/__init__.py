"""A shared Redis tier behind the local cache (the ``redis`` extra).

``TieredCache`` (threads, ``redis.Redis``) and ``AsyncTieredCache``
(asyncio, ``redis.asyncio.Redis``) put a CorvaneCache in front of a Redis
server that several processes share; ``cached(remote=client, namespace=...)``
memoizes a function through one of them. docs/redis.md has the guarantees.
"""

from corvane_cache.redis._async import AsyncTieredCache
from corvane_cache.redis._codec import JSON, PICKLE, Serializer
from corvane_cache.redis._memo import Remote, tier_of
from corvane_cache.redis._sync import TieredCache
from corvane_cache.redis._tier import TierStats

__all__ = [
    "JSON",
    "PICKLE",
    "AsyncTieredCache",
    "Remote",
    "Serializer",
    "TierStats",
    "TieredCache",
    "tier_of",
]
