"""Caller values that answer a second read differently: what a graph store
writes into a statement must be the one copy it checked."""


class FlippingDict(dict):
    """A dict whose items() gives `honest` once, then `hostile`."""

    def __init__(self, honest, hostile):
        super().__init__(honest)
        self.answers = [honest, hostile]

    def items(self):
        return (self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]).items()


class FlippingList(list):
    """A list whose iteration gives `honest` once, then `hostile`."""

    def __init__(self, honest, hostile):
        super().__init__(honest)
        self.answers = [honest, hostile]

    def __iter__(self):
        return iter(self.answers.pop(0) if len(self.answers) > 1 else self.answers[0])


class SwappingValue:
    """A value whose str() swaps key `old` of `target` for `new` (the size
    stays, so the dict's iteration goes on); it counts its str() calls."""

    def __init__(self, target, old, new):
        self.target, self.old, self.new, self.calls = target, old, new, 0

    def __str__(self):
        self.calls += 1
        if self.old in self.target:
            self.target[self.new] = self.target.pop(self.old)
        return "v"
