"""The deep comparison of what json.loads gives that both the module's
suite and the reply reader's own tests use."""


def same(a, b):
    """The same objects: types exactly, dict keys in their order, floats to
    the bit (every NaN's hex is "nan", so a NaN matches only a NaN)."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a) is list:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is float:
        return a.hex() == b.hex()
    return a == b
