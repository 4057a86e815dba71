"""Corvane Cache: a cost-aware, self-tuning in-memory cache.

``CorvaneCache`` is a thread-safe mapping that keeps what is expensive to
recompute; ``cached`` memoizes functions with it, measuring the cost of each
miss as the time the call took.
"""

from corvane_cache import keys
from corvane_cache._cache import Allocation, CacheInfo, CacheStats, CorvaneCache, EvictionReason
from corvane_cache._decorator import cached
from corvane_cache._method import cachedmethod

__version__ = "0.2.0"

__all__ = [
    "Allocation",
    "CacheInfo",
    "CacheStats",
    "CorvaneCache",
    "EvictionReason",
    "__version__",
    "cached",
    "cachedmethod",
    "keys",
]
