"""What each deliverable loads when it is imported: the deliverables it names, and no library it
only needs at first use. Each case runs in a fresh interpreter whose import system refuses the
libraries that the module must load without."""

from __future__ import annotations

import ast
import json
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Libraries a deliverable may load only at first use unless its row allows them.
LIBRARIES = ("duckdb", "sqlglot", "yaml", "sling", "psycopg", "pymysql")

RESOURCES = "kiln.artifacts.resources.v1."
DELIVERABLES = {
    "roster": "wend.sync.roster",
    "warden": "wend.sync.warden",
    "addons": "wend.sync.addons",
    "feeds": "wend.config.feeds",
    "homing": "wend.config.homing",
    "ledger": "wend.config.ledger",
    "cartographer": "wend.extraction.cartographer",
    "ferry": "wend.extraction.ferry",
    "crest": "wend.extraction.crest",
    "optimizer": "wend.federation.optimizer",
    "stash": "wend.federation.stash",
    "crucible": "wend.federation.crucible",
    "seed": "wend.tasks.seed",
    "sower": "wend.runners.sower",
    "build": "wend.tasks.build",
    "retract": "wend.tasks.retract",
    **{name: RESOURCES + name for name in (
        "lexicon", "metric", "snapshot", "probe", "macro", "group", "hook", "documentation", "analysis", "errand")},
}


@dataclass(frozen=True)
class Rule:
    """The deliverables a module loads with it, and the libraries it may load."""

    loads: frozenset[str] = frozenset()
    libraries: frozenset[str] = frozenset()
    # The build task stands on the product's run task, which decides its own loads.
    any_deliverable: bool = False


RULES = {
    "roster": Rule(),
    "warden": Rule(),
    "addons": Rule(),
    "feeds": Rule(libraries=frozenset({"yaml"})),
    "homing": Rule(),
    "ledger": Rule(),
    "cartographer": Rule(),
    "ferry": Rule(loads=frozenset({"cartographer"})),
    "crest": Rule(),
    "optimizer": Rule(libraries=frozenset({"sqlglot"})),
    "stash": Rule(),
    "crucible": Rule(),
    "seed": Rule(loads=frozenset({"sower", "roster"})),
    "sower": Rule(),
    # The run task may load the YAML reader and sqlglot with it; drivers, DuckDB and Sling wait
    # for the first model that needs them.
    "build": Rule(libraries=frozenset({"yaml", "sqlglot"}), any_deliverable=True),
    "retract": Rule(loads=frozenset({"roster"})),
    **{name: Rule() for name in (
        "lexicon", "metric", "snapshot", "probe", "macro", "group", "hook", "documentation", "analysis", "errand")},
}

PROBE = """
import importlib.abc, json, sys
blocked = set(sys.argv[2].split(",")) - {""}

class Refuse(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in blocked:
            raise ImportError(f"{name} is blocked")
        return None

sys.meta_path.insert(0, Refuse())
for module in sys.argv[1].split(","):
    importlib.import_module(module)
print(json.dumps(sorted(sys.modules)))
"""


def _load(module: str, blocked: set[str]) -> tuple[subprocess.CompletedProcess, list[str]]:
    done = subprocess.run([sys.executable, "-c", PROBE, module, ",".join(sorted(blocked))], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    return done, (json.loads(done.stdout) if done.returncode == 0 else [])


def _module(path: Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def test_every_deliverable_has_a_rule():
    assert set(RULES) == set(DELIVERABLES)


@pytest.mark.parametrize("name", sorted(DELIVERABLES))
def test_a_deliverable_loads_only_what_its_rule_says(name):
    rule = RULES[name]
    blocked = set(LIBRARIES) - rule.libraries
    done, loaded = _load(DELIVERABLES[name], blocked)
    assert done.returncode == 0, f"{DELIVERABLES[name]} does not load without {sorted(blocked)}:\n{done.stderr}"
    if rule.any_deliverable:
        return
    others = {other for other, module in DELIVERABLES.items() if module in loaded} - {name}
    assert others == rule.loads, f"{DELIVERABLES[name]} loads {sorted(others)}"


def test_no_module_loads_a_sqlglot_dialect_at_load():
    """Each dialect loads with the first statement read or written in it."""
    every = sorted(_module(path) for path in (ROOT / "wend").rglob("*.py"))
    done, loaded = _load(",".join(every), set())
    assert done.returncode == 0, done.stderr
    dialects = [module for module in loaded if module.split(".")[0] == "sqlglot" and len(module.split(".")) == 3
                and module.split(".")[1] in ("dialects", "generators", "parsers", "tokenizers", "typing")
                and module.split(".")[2] not in ("dialect", "base")]
    assert dialects == []


def test_a_blocked_library_stops_a_module_that_needs_it_at_load():
    done, _ = _load(DELIVERABLES["optimizer"], {"sqlglot"})
    assert done.returncode != 0 and "sqlglot is blocked" in done.stderr


def test_the_command_line_loads_no_library_before_it_knows_the_command():
    """`wend --help` needs none of them."""
    done, loaded = _load("wend.cli", set(LIBRARIES) | {"jinja2"})
    assert done.returncode == 0, done.stderr
    assert not {module for module in DELIVERABLES.values() if module in loaded} - {"wend.sync.roster"}


def test_no_module_compiles_a_regular_expression_when_it_loads():
    compiled = []
    for path in sorted((ROOT / "wend").rglob("*.py")):
        for node in ast.parse(path.read_text(encoding="utf-8")).body:
            value = getattr(node, "value", None)
            if isinstance(value, ast.Call) and ast.unparse(value.func) in ("re.compile", "compile"):
                compiled.append(f"{path.relative_to(ROOT)}:{node.lineno}")
    assert compiled == []
