"""Objects that fail in every way a conversion or a key can: shared by the
bad-input tests of the extension and of the package."""

import numbers


class Boom(Exception):
    """What the hostile objects below raise."""


class BadIndex:
    def __index__(self):
        raise Boom("__index__")


class IndexNotInt:
    def __index__(self):
        return "5"


class BadFloat:
    """Has __float__, raising; not a numbers.Real."""

    def __float__(self):
        raise Boom("__float__")


class BadReal:
    """A registered numbers.Real whose conversion to float raises."""

    def __float__(self):
        raise Boom("__float__")


numbers.Real.register(BadReal)


class NanFloat(float):
    pass


class BadHash:
    def __hash__(self):
        raise Boom("__hash__")


class BadEq:
    """Hashes like the stored key 3, so a lookup must compare it with 3."""

    def __hash__(self):
        return hash(3)

    def __eq__(self, other):
        raise Boom("__eq__")


class LenRaises:
    """Passes the sequence check; its length cannot be read."""

    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        return (1.0, 1)[i]


class LenNotInt:
    def __len__(self):
        return "2"

    def __getitem__(self, i):
        return (1.0, 1)[i]


class ItemRaises:
    """Two items long, neither readable."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise Boom("__getitem__")


class SecondItemMissing:
    """Says two items, has one."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return (1.0,)[i]
