import os.path
from collections import abc


class Shape(Base, mod.Mixin, Generic[T], metaclass=Meta):
    def area(self, scale: float = 1.0, *args, **kwargs):
        pass

    async def load(cls, self: Foo, *items: int):
        pass

    @property
    def name(self):
        pass

    def __init__(self):
        pass


def __():
    pass


def _private(a, b=2, *, c: int = 3):
    pass
