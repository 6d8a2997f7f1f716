"""Timings of project configuration: model resolution over a large manifest and the feeds walk.

Run: .venv/bin/python bench/bench_config.py [--quick]   (--quick: a hundredth of the size, no goal)
Targets: resolve_all_models (10,000 models, 20,000 sources, 3 outputs) under 0.2 s;
load_feeds (1,000 YAML files, each declaring one source group) under 1 s. Two more
feeds figures show a usual project mix and a heavy case. Each figure is the best of
a few runs.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import tempfile
import time
from types import SimpleNamespace as NS

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from wend.config.feeds import load_feeds  # noqa: E402
from wend.config.homing import resolve_all_models  # noqa: E402

OUTPUTS = ("dev", "pg_crm", "warehouse")
MODELS = 10_000
SOURCES = 20_000
SOURCE_GROUPS = 200
YAML_FILES = 1_000
REPEATS = 5


def _synthetic_manifest():
    sources = {}
    for i in range(SOURCES):
        group = f"group_{i % SOURCE_GROUPS}"
        uid = f"source.bench.{group}.table_{i}"
        sources[uid] = NS(source_name=group, name=f"table_{i}", schema="raw", identifier=None, resource_type="source")
    source_ids = list(sources)
    feeds = {f"group_{g}": OUTPUTS[g % len(OUTPUTS)] for g in range(SOURCE_GROUPS)}

    nodes = {}
    for i in range(MODELS):
        uid = f"model.bench.model_{i}"
        deps = [source_ids[(2 * i) % SOURCES], source_ids[(2 * i + 1) % SOURCES]]
        if i:
            deps.append(f"model.bench.model_{i - 1}")
        target = OUTPUTS[i % len(OUTPUTS)] if i % 4 else None
        nodes[uid] = NS(
            name=f"model_{i}",
            unique_id=uid,
            resource_type="model",
            config=NS(target=target, _extra={}),
            depends_on=NS(nodes=deps),
        )
        if i % 10 == 0:
            nodes[f"test.bench.t_{i}"] = NS(name=f"t_{i}", unique_id=f"test.bench.t_{i}", resource_type="test")
    return NS(nodes=nodes, sources=sources), feeds


def _best(run):
    timings = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        timings.append(time.perf_counter() - start)
    return min(timings)


def _source_file(index, sources, tables):
    lines = ["version: 2", "sources:"]
    for s in range(sources):
        lines += [
            f"  - name: src_{index}_{s}",
            f"    connection: {OUTPUTS[(index + s) % len(OUTPUTS)]}",
            "    schema: raw",
            "    description: Orders and customers from the CRM",
            "    tables:",
        ]
        for t in range(tables):
            lines += [f"      - name: table_{t}", "        description: One row per record"]
    return "\n".join(lines) + "\n"


def _model_file(index):
    lines = ["version: 2", "models:", f"  - name: model_{index}", "    description: A model", "    columns:"]
    for c in range(8):
        lines += [f"      - name: column_{c}", "        description: A column", "        tests: [not_null]"]
    return "\n".join(lines) + "\n"


def _write_project(root, contents):
    """One YAML file per text, spread over nested folders under models/."""
    for index, text in enumerate(contents):
        folder = os.path.join(root, "models", f"area_{index % 20}", f"sub_{index % 5}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file_{index}.yml"), "w") as handle:
            handle.write(text)


def _time_feeds(contents, expected_sources):
    with tempfile.TemporaryDirectory() as root:
        _write_project(root, contents)
        assert len(load_feeds(root)) == expected_sources
        return _best(lambda: load_feeds(root))


def main():
    global MODELS, SOURCES, YAML_FILES, REPEATS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tiny size: figures and checks, no goal")
    quick = parser.parse_args().quick
    if quick:
        MODELS, SOURCES, YAML_FILES, REPEATS = MODELS // 100, SOURCES // 100, YAML_FILES // 100, 1
    logging.disable(logging.INFO)
    manifest, feeds = _synthetic_manifest()
    resolved = resolve_all_models(manifest, "dev", feeds)
    assert len(resolved) == MODELS
    resolve_seconds = _best(lambda: resolve_all_models(manifest, "dev", feeds))

    # every file declares one source group with a connection and three tables
    sources_seconds = _time_feeds([_source_file(i, 1, 3) for i in range(YAML_FILES)], YAML_FILES)
    # a project's usual mix: one file in ten declares sources, the others describe models
    mixed = [_source_file(i, 2, 5) if i % 10 == 0 else _model_file(i) for i in range(YAML_FILES)]
    mixed_seconds = _time_feeds(mixed, 2 * YAML_FILES // 10)
    # heavy case: twenty source groups of three tables in every file
    heavy_seconds = _time_feeds([_source_file(i, 20, 3) for i in range(YAML_FILES)], 20 * YAML_FILES)

    goals = ("", "") if quick else (f" (target 0.2 s, {resolve_seconds / 0.2:.0%} of it)",
                                    f" (target 1 s, {sources_seconds:.0%} of it)")
    print(f"resolve_all_models: {MODELS} models, {SOURCES} sources, {len(OUTPUTS)} outputs: {resolve_seconds:.4f} s{goals[0]}")
    print(f"load_feeds: {YAML_FILES} YAML files, one source group each: {sources_seconds:.4f} s{goals[1]}")
    print(f"load_feeds: {YAML_FILES} YAML files, 1 in 10 with sources: {mixed_seconds:.4f} s")
    print(f"load_feeds: {YAML_FILES} YAML files, 20 source groups each: {heavy_seconds:.4f} s")


if __name__ == "__main__":
    main()
