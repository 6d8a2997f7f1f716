"""The import rule: wend's own code lives under wend/, the stand-in packages are imported only for
what the framework gives, and imports point down the layers without circles."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STAND_INS = ("kiln", "kiln_common", "kiln_semantic_interfaces")

# What wend may import from the stand-in packages: the framework's own parts.
FRAMEWORK = (
    "kiln.adapters",  # the run's adapter
    "kiln.artifacts",
    "kiln.config",
    "kiln.contracts.graph",
    "kiln.graph",
    "kiln.node_types",
    "kiln.parser",
    "kiln.task",
    "kiln.tracking",
    "kiln_common.exceptions",
    "kiln_common.contracts",
    "kiln_common.dataclass_schema",
    "kiln_semantic_interfaces",
)
RUN_ADAPTER_NAMES = {"AdapterResponse", "Connections", "SQLAdapter", "get_adapter"}
# wend's own helpers, which no stand-in package may hold again.
OWN_HELPERS = {
    "connections", "connect", "connect_source", "check_source_file", "SUPPORTED_TYPES", "begin", "CONNECT_TIMEOUT",
    "POSTGRES_TIMEOUTS", "interrupts", "watch", "signals_handled", "reraise_stop", "on_signal", "Terminated",
    "unique_yaml", "UniqueKeyLoader", "DuplicateKeyError", "duplicate_key_text",
}

# Higher imports lower, never the other way; modules of one rank may import each other.
RANKS = {
    "wend.cli": 6,
    "wend.tasks": 5,
    "wend.runners": 5,
    "wend.federation": 4,
    "wend.extraction": 3,
    "wend.config": 2,
    "wend.sync": 1,
}
BASE_RANK = 0  # wend's shared helpers beside the packages: connections, interrupts, toolchain, ...


def _module(path: Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _modules(package: str) -> list[tuple[str, ast.Module]]:
    return [(_module(path), ast.parse(path.read_text(encoding="utf-8"), str(path)))
            for path in sorted((ROOT / package).rglob("*.py"))]


WEND = _modules("wend")
STAND_IN = [module for package in STAND_INS for module in _modules(package)]


def _imports(tree: ast.Module, top_level_only: bool = False) -> list[tuple[str, list[str]]]:
    """(module, names) of every import; with `top_level_only`, those that run when the module
    loads (not in functions, nor under TYPE_CHECKING)."""
    found = []
    nodes = tree.body if top_level_only else list(ast.walk(tree))
    for node in nodes:
        if isinstance(node, ast.Import):
            found.extend((alias.name, []) for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            found.append((node.module, [alias.name for alias in node.names]))
            # `from wend import interrupts` imports a module.
            found.extend((f"{node.module}.{alias.name}", []) for alias in node.names)
    return found


def _within(name: str, prefix: str) -> bool:
    return name == prefix or name.startswith(prefix + ".")


def _rank(module: str) -> int:
    return next((rank for prefix, rank in RANKS.items() if _within(module, prefix)), BASE_RANK)


def _known(module: str) -> bool:
    return any(path.exists() for path in (ROOT / Path(*module.split(".")).with_suffix(".py"),
                                          ROOT / Path(*module.split(".")) / "__init__.py"))


def test_wend_imports_only_what_the_framework_gives_from_the_stand_ins():
    wrong = []
    for module, tree in WEND:
        for imported, names in _imports(tree):
            if not any(_within(imported, package) for package in STAND_INS):
                continue
            if not any(_within(imported, allowed) for allowed in FRAMEWORK) or set(names) & OWN_HELPERS:
                wrong.append(f"{module} imports {imported}")
            elif _within(imported, "kiln.adapters") and set(names) - RUN_ADAPTER_NAMES:
                wrong.append(f"{module} imports {sorted(set(names) - RUN_ADAPTER_NAMES)} from {imported}")
    assert wrong == []


def test_the_stand_ins_hold_and_import_nothing_of_wend():
    wrong = []
    for module, tree in STAND_IN:
        wrong += [f"{module} imports {imported}" for imported, _ in _imports(tree) if _within(imported, "wend")]
        if module.rsplit(".", 1)[-1] in OWN_HELPERS:
            wrong.append(f"{module} is wend's own helper")
        defined = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
        defined |= {target.id for node in tree.body if isinstance(node, ast.Assign)
                    for target in node.targets if isinstance(target, ast.Name)}
        wrong += [f"{module} defines {name}" for name in sorted(defined & OWN_HELPERS)]
    assert wrong == []


def test_imports_point_down_the_layers():
    upward = []
    for module, tree in WEND:
        for imported, _ in _imports(tree):
            if _within(imported, "wend") and _known(imported) and _rank(imported) > _rank(module):
                upward.append(f"{module} imports {imported}")
    assert upward == []


def test_no_circle_among_the_imports_made_at_load():
    graph = {module: {imported for imported, _ in _imports(tree, top_level_only=True)
                      if _within(imported, "wend") and _known(imported) and imported != module}
             for module, tree in WEND}
    done: set[str] = set()

    def visit(module: str, path: list[str]) -> None:
        if module in path:
            pytest.fail("import circle: " + " -> ".join(path[path.index(module):] + [module]))
        if module in done:
            return
        for imported in sorted(graph.get(module, ())):
            visit(imported, path + [module])
        done.add(module)

    for module in sorted(graph):
        visit(module, [])
