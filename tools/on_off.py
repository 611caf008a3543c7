"""The words that make bundle's and make inspect's switches take (EXIT_CODES=,
LOG=, JSON=): any spelling CMake takes for ON and OFF, in any case."""

WORDS = {"ON": "ON", "TRUE": "ON", "YES": "ON", "Y": "ON", "1": "ON",
         "OFF": "OFF", "FALSE": "OFF", "NO": "OFF", "N": "OFF", "0": "OFF"}


def on_off(value):
    """ON or OFF for a switch's value (empty is OFF), or None for any other word."""
    return WORDS.get(value.upper() or "OFF")
