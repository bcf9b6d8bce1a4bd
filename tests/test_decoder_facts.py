"""The facts in decoder_facts.py are the decoder's: its constants and messages, read from the C sources.

A constant is found wherever under src/ it is defined (any .h or .cpp), as
``static const TYPE NAME = VALUE;`` or ``constexpr``, its value an integer,
``1 << k`` or an expression of other constants. A copy of tests/ run on its
own (the wheel stages) has no sources beside it and skips.
"""

import pathlib
import re

import pytest

import decoder_facts

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
_DEFINITION = re.compile(r"\b(?:static\s+)?(?:const|constexpr)\s+[\w:]+(?:\s+[\w:]+)*?\s+([A-Z][A-Z0-9_]*)\s*=\s*([^;]+);")
_CAST = re.compile(r"\(\s*(?:unsigned\s+)?(?:u?int\d+_t|size_t|Py_ssize_t|int|long|unsigned)\s*\)")
_ARITHMETIC = re.compile(r"[0-9\s()+\-*/<>]+")


def _sources():
    if not SRC.is_dir():
        pytest.skip(f"no source tree beside the tests ({SRC} is missing): a copy of tests/ run on its own")
    return [path.read_text(encoding="utf-8") for path in sorted(SRC.rglob("*")) if path.suffix in (".h", ".cpp")]


@pytest.fixture(scope="module")
def c_constants():
    """Every upper-case constant defined under src/, by name, as the text of its value."""
    found = {}
    for text in _sources():
        text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
        for name, value in _DEFINITION.findall(text):
            found.setdefault(name, []).append(value.strip())
    return found


def _evaluate(name, found, seen=()):
    assert name not in seen, f"{name} is defined in terms of itself"
    definitions = found.get(name)
    assert definitions, f"{name} is not defined under src/"
    assert len(set(definitions)) == 1, f"{name} is defined differently in several places: {definitions}"
    expr = _CAST.sub("", definitions[0])
    expr = re.sub(r"\b(\d+)[uUlL]*\b", r"\1", expr)
    expr = re.sub(r"\b[A-Z][A-Z0-9_]*\b", lambda m: str(_evaluate(m.group(0), found, seen + (name,))), expr)
    assert _ARITHMETIC.fullmatch(expr), f"{name} = {definitions[0]}: not an integer expression this check reads"
    return eval(expr.replace("/", "//"), {"__builtins__": {}})  # digits and operators only, as matched above


@pytest.mark.parametrize("name", decoder_facts.C_CONSTANTS)
def test_constant_is_the_decoders(c_constants, name):
    assert _evaluate(name, c_constants) == getattr(decoder_facts, name)


def test_type_code_sets_are_the_decoders_codes(c_constants):
    # Every VALUE_TYPE_ constant of the sources is a data type; the set has nothing else.
    codes = {_evaluate(name, c_constants) for name in c_constants if name.startswith("VALUE_TYPE_")}
    assert codes == decoder_facts.DATA_TYPES
    assert decoder_facts.PK_TYPES < decoder_facts.DATA_TYPES


@pytest.mark.parametrize("message", decoder_facts.VALUE_ERRORS + (decoder_facts.NO_MEMORY,))
def test_message_is_the_decoders(message):
    literal = '"' + message.replace('"', '\\"') + '"'
    assert any(literal in text for text in _sources()), f"{literal} is not a string in the sources"


@pytest.mark.parametrize("operation", decoder_facts.OPERATIONS)
def test_operation_is_named_by_the_decoder(operation):
    # Each fills the %s of a message: passed as a string to the readers that fail with it.
    assert any(f'"{operation}"' in text for text in _sources()), f"{operation!r} is not a string in the sources"
