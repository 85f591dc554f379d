import os
import sys, json
from collections import OrderedDict
from . import sibling
import numpy as np


def helper(x: int) -> int:
    return os.getpid() + x


class Config:
    """Settings."""

    def __init__(self, path: str):
        self.path = path
        self.data = OrderedDict()

    @property
    def name(self) -> str:
        return os.path.basename(self.path)


@dataclass
class Point:
    x: float


@functools.cache
def cached(n):
    return helper(n)


print(json.dumps(Config("a").data), sys.argv)
