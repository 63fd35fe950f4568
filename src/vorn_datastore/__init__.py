# Python finds a top package through a directory entry; its body is native.
import sys as _sys

from _vorn_native import bootstrap as _bootstrap

_bootstrap(_sys.modules[__name__])
del _sys, _bootstrap
