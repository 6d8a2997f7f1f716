"""Column names that Sling can carry into a database table, checked before anything runs.

Sling writes a table's names into statements of its own: it splits its SQL at ";" (a name
holding one would run the rest as a statement of its own), drops the target's quote character
from a name, reads "." as a path into a nested field, and fills "{...}" placeholders such as
"{table}" in the table's DDL. A name holding any of these is refused, as is a name ending in a
blank on MySQL and MariaDB, whose CREATE TABLE refuses it; every other name reaches
the target as one quoted identifier.
"""

from __future__ import annotations

from collections.abc import Iterable

from wend.patterns import lazy

# What Sling cannot carry in a name on every database target, and on targets that quote so.
UNCARRIED = (";", ".")
QUOTE_CHARACTERS = {"mysql": "`", "mariadb": "`"}
DEFAULT_QUOTE = '"'
# Targets whose CREATE TABLE refuses a column name ending in a blank.
TRAILING_BLANK_REFUSED = ("mysql", "mariadb")
_PLACEHOLDER = lazy(r"\{[^{}]*\}")


def check_column_names(names: Iterable[str], target_type: str) -> None:
    """Refuse, naming it, the first column name that Sling cannot carry into the target."""
    refused = (*UNCARRIED, QUOTE_CHARACTERS.get(target_type, DEFAULT_QUOTE))
    for name in names:
        held = [repr(character) for character in refused if character in name]
        held += [repr(found) for found in _PLACEHOLDER.findall(name)]
        if target_type in TRAILING_BLANK_REFUSED and name != name.rstrip(" "):
            held.append("a blank at its end")
        if held:
            raise ValueError(
                f"column {name!r} cannot be written to {target_type}: a name holding {' or '.join(held)} "
                "cannot be carried safely; rename it with AS in the model's SQL"
            )
