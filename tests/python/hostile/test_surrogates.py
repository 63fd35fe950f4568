"""A text with a lone surrogate has no UTF-8 form. Every public native entry
point given one, in each parameter in turn (the others a plain text) and in
all of them at once, must answer with a result or the error it documents: not
pybind11's failed conversion ("Unable to cast ...", "must be str, not str",
"incompatible function arguments"), which no caller expects for a str. Codec
errors (UnicodeEncodeError, a ValueError) stay where the entry point documents
that it encodes the text as Python would (encryptors, signatures, invokers)
and where a Python library it calls raises them.
The probe runs in a child process, as a crash is possible."""

import json
import textwrap

from harness import run_script

# Entry points documented to encode the text as Python's codecs do.
CODEC_ERRORS_DOCUMENTED = (
    "vorn_datastore.core.capabilities.encryption_capability.EncryptionCapability.encrypt_field",
    "vorn_datastore.cache.hybrid_cache.utils.",  # keys hash the text's UTF-8 bytes
    "vorn_datastore.encryptor.",
    "vorn_datastore.signature.",
    "vorn_inference.em_invoker.",
)

PROBE = textwrap.dedent(
    """
    import asyncio, inspect, json, logging, sys, warnings
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    import entry_points as ep

    SURROGATE = "\\udc80x"

    def raised_by_python_code(error):
        # a codec error a Python library raised (a client library quoting a
        # key): the caller sees what a Python implementation would show
        tb = error.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        return tb is not None and tb.tb_frame.f_code.co_filename != "<string>"

    def conversion_failure(error):
        text = str(error)
        return ((isinstance(error, UnicodeError) and not raised_by_python_code(error))
                or isinstance(error, SystemError)
                or (isinstance(error, RuntimeError) and "Unable to cast" in text)
                or (isinstance(error, TypeError) and ("must be str, not str" in text
                                                     or "incompatible function arguments" in text
                                                     or "incompatible constructor arguments" in text)))

    def run(fn, args, kwargs):
        result = fn(*args, **kwargs)
        if inspect.isawaitable(result):
            async def wait():
                return await asyncio.wait_for(result, 2)
            asyncio.run(wait())

    def callable_of(name, kind, owner, attr):
        if owner is None:
            fn = getattr(sys.modules[name.rsplit(".", 1)[0]], attr)
            return fn, ep.signature_of(fn)
        if kind == "method" and attr == "__init__":
            return ep.concrete(owner), ep.signature_of(owner.__init__, drop_self=True)
        if kind in ("classmethod", "staticmethod"):
            return getattr(owner, attr), ep.signature_of(getattr(owner, attr))
        if kind == "method":
            return ((lambda *a, **k: getattr(ep.instance_of(owner), attr)(*a, **k)),
                    ep.signature_of(vars(owner)[attr], drop_self=True))
        return None, None

    found = []
    for name, (kind, owner, attr) in sorted(ep.public_entry_points().items()):
        if kind == "property":
            if vars(owner)[attr].fset is None:
                continue
            try:
                setattr(ep.instance_of(owner), attr, SURROGATE)
            except BaseException as e:
                if conversion_failure(e):
                    found.append([name, "value", type(e).__name__, str(e)[:200]])
            continue
        fn, sig = callable_of(name, kind, owner, attr)
        if fn is None:
            continue
        params = [p for p in sig.parameters.values() if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        for target in [None, *params]:
            args, kwargs = [], {}
            for p in params:
                value = SURROGATE if target is None or p is target else "a"
                if p.kind is p.KEYWORD_ONLY:
                    kwargs[p.name] = value
                else:
                    args.append(value)
            try:
                run(fn, args, kwargs)
            except BaseException as e:
                if conversion_failure(e):
                    found.append([name, "all" if target is None else target.name, type(e).__name__, str(e)[:200]])
    print(json.dumps(found))
    """
)


def test_surrogate_text_gets_the_documented_error_in_every_parameter():
    outcome = run_script(PROBE, timeout=600)
    assert outcome.signal is None, f"the interpreter died by {outcome.signal}\n{outcome.output[-3000:]}"
    assert outcome.returncode == 0, outcome.output[-3000:]
    found = json.loads(outcome.output.strip().splitlines()[-1])
    wrong = [
        f"{name} [{param}]: {error}: {text}"
        for name, param, error, text in found
        if not (error == "UnicodeEncodeError" and name.startswith(CODEC_ERRORS_DOCUMENTED))
    ]
    assert not wrong, "a lone surrogate fails as a conversion, not the documented error:\n" + "\n".join(wrong)
