"""The command line as an operator meets it: the usage listing and the
messages for bad arguments, all on standard error, with exit status 2."""
import pytest

from conftest import USAGE_BODY

# The command line is read before any engine starts.
pytestmark = pytest.mark.one_data_path

def usage_of(m):
    """The listing names the program exactly as it was invoked."""
    return f"Usage of {m.proc.args[0]}:\n" + USAGE_BODY


@pytest.mark.parametrize("args", [
    ["-h"],
    ["-help"],
    ["--help"],
    ["-help=1"],
    ["-port", "80", "-h"],
])
def test_help_prints_the_listing_alone(melzo, args):
    m = melzo(args)
    assert m.wait_exit() == 2
    assert m.err.text() == usage_of(m)
    assert m.out.text() == ""


@pytest.mark.parametrize("args, message", [
    (["-x"], "flag provided but not defined: -x"),
    (["---port=80"], "bad flag syntax: ---port=80"),
    (["-port"], "flag needs an argument: -port"),
    (["-port", "8_080"],
     'invalid value "8_080" for flag -port: parse "8_080": invalid syntax'),
    (["--webport=9223372036854775808"],
     'invalid value "9223372036854775808" for flag -webport: '
     'parse "9223372036854775808": value out of range'),
    (["-debug=yes"],
     'invalid boolean value "yes" for -debug: parse "yes": invalid syntax'),
])
def test_bad_argument_prints_its_message_then_the_listing(melzo, args, message):
    m = melzo(args)
    assert m.wait_exit() == 2
    assert m.err.text() == message + "\n" + usage_of(m)
    assert m.out.text() == ""
