"""Stands in for the product's `wend` command line, kept to seed, build, retract and sync.

Loads the project and `profiles.yml`, builds the command's task and runs it, one progress line
per node. Bad input, or a project another run holds, ends the command with one clear line on
standard error and exit code 2; a node that fails makes the exit code 1.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import signal
import sys
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from kiln.artifacts.schemas.results import RunStatus
from kiln.config import RuntimeConfig
from kiln.task.base import STOP_CHECKS
from kiln_common.exceptions import KilnRuntimeError
from wend import connections, interrupts, toolchain
from wend.connection_failures import name_outputs
from wend.extraction import run_files, sessions
from wend.project_lock import LOCK_DIR, ProjectBusy, holding
from wend.sync.profile_values import render_profiles
from wend.sync.roster import PROFILES_FILE, locate_profiles_dir, read_profiles_yml

logger = logging.getLogger(__name__)

EXIT_OK, EXIT_FAILED, EXIT_BAD_INPUT = 0, 1, 2
# A profile's own keys; its outputs' keys are checked per adapter type.
PROFILE_KEYS = ("target", "outputs")


class UsageError(Exception):
    """Input the command cannot work with; its text is shown as it stands."""


@dataclass
class Args:
    """The options as the tasks read them."""

    select: list[str] | None
    PROFILES_DIR: str
    PROJECT_DIR: str
    target: str | None
    full_refresh: bool = False
    profiles: Mapping[str, Any] | None = None  # profiles.yml with its values rendered


# Each command: its name, what it does, and what its --target means.
COMMANDS = (
    ("seed", "load the project's seed CSV files into the target",
     "the output to load the seeds into, instead of the profile's target"),
    ("build", "load seeds and build models, each on its own target",
     "the output to build every seed and model on, instead of their own targets"),
    ("retract", "drop the selected models from their targets, downstream first",
     "the output to drop every selected model from, as 'build --target' built it there"),
    ("sync", "list the outputs, check Sling and install DuckDB extensions",
     "not used: sync lists and serves every output of profiles.yml"),
)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="wend", description="Multi-engine builds for kiln projects.")
    commands = parser.add_subparsers(dest="command", required=True)
    for name, text, target in COMMANDS:
        command = commands.add_parser(name, help=text, description=text)
        command.add_argument("--project-dir", default=".", help="the project's directory (default: .)")
        command.add_argument("--profiles-dir", help="the directory of profiles.yml")
        command.add_argument("--target", help=target)
        if name == "sync":
            command.add_argument("--dry-run", action="store_true", help="change nothing, only report")
        else:
            command.add_argument("--select", "-s", nargs="+", action="extend",
                                 help="node names or unique ids; given more than once, all of them")
        if name == "build":
            command.add_argument("--full-refresh", action="store_true",
                                 help="rebuild incremental models from all of their source rows")
        command.add_argument("--debug", action="store_true",
                             help="also print wend's debug lines (pushdown decisions, Sling's output) to standard error")
    return parser


def _profiles_dir(option: str | None) -> str:
    try:
        return locate_profiles_dir(option)
    except FileNotFoundError as exc:
        raise UsageError(str(exc)) from None


def _profiles(profiles_dir: str) -> dict[str, Any]:
    import yaml

    from kiln.parser import not_utf8_text
    from wend.sync.unique_yaml import DuplicateKeyError, duplicate_key_text, yaml_error_text

    path = os.path.join(profiles_dir, PROFILES_FILE)
    try:
        profiles = read_profiles_yml(profiles_dir)
    except DuplicateKeyError as exc:
        raise UsageError(f"{path}: {duplicate_key_text(exc)}") from None
    except UnicodeDecodeError as exc:
        with open(path, "rb") as handle:
            data = handle.read()
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as utf8_error:
            raise UsageError(not_utf8_text(path, data, utf8_error)) from None
        raise UsageError(f"{path} cannot be read in this system's encoding: {exc.reason}") from None
    except yaml.YAMLError as exc:
        raise UsageError(yaml_error_text(path, exc)) from None
    except (FileNotFoundError, ValueError, TypeError) as exc:
        raise UsageError(str(exc)) from None
    except OSError as exc:
        raise UsageError(f"{path} cannot be read: {exc.strerror or exc}") from None
    for name, profile in profiles.items():
        if isinstance(profile, Mapping) and not isinstance(profile.get("outputs"), Mapping):
            raise UsageError(f"Profile '{name}' in profiles.yml needs a mapping of outputs")
    return profiles


def _rendered_target(written: Any, profile_name: str, path: str) -> Any:
    """The profile's `target:` with its env_var calls rendered, as the outputs' values are."""
    from wend.sync.profile_values import ALLOWED_FORMS, Unset, render_text

    if not isinstance(written, str):
        return written
    try:
        return render_text(written)
    except Unset as unset:
        raise UsageError(f"{path}: the 'target' of profile '{profile_name}' is env_var('{unset.variable}'), and"
                         f" {unset.variable} is not set; set it or give a default") from None
    except ValueError:
        raise UsageError(f"{path}: the 'target' of profile '{profile_name}' has template text other than"
                         f" {ALLOWED_FORMS}") from None


def _target(profiles: Mapping[str, Any], profile_name: str | None, target: str | None, path: str) -> tuple[str, dict]:
    """The active output's name and config, from the project's profile (never another one)."""
    if not profile_name or not isinstance(profiles.get(profile_name), Mapping):
        raise UsageError(f"Profile '{profile_name}' not found in profiles.yml")
    profile = profiles[profile_name]
    unknown = [str(key) for key in profile if key not in PROFILE_KEYS]
    if unknown:
        raise UsageError(f"{path}: profile '{profile_name}' has unknown key '{unknown[0]}'"
                         f" (known keys: {', '.join(PROFILE_KEYS)})")
    outputs = profile.get("outputs")
    if not isinstance(outputs, Mapping) or not outputs:
        raise UsageError(f"Profile '{profile_name}' has no outputs")
    for output_name, output in outputs.items():
        if not isinstance(output, Mapping):
            raise UsageError(
                f"{path}: output '{output_name}' of profile '{profile_name}' must be a mapping of keys"
                f" (type, ...), not {type(output).__name__}"
            )
    if not target and not profile.get("target") and "default" not in outputs:
        raise UsageError(
            f"{path}: profile '{profile_name}' has no 'target' key naming its default output"
            f" (outputs: {', '.join(map(str, outputs))}); add one or pass --target"
        )
    name = target or _rendered_target(profile.get("target"), profile_name, path) or "default"
    if not isinstance(name, str):
        raise UsageError(f"{path}: the 'target' of profile '{profile_name}' must name one of its outputs")
    config = outputs.get(name)
    if not isinstance(config, Mapping):
        raise UsageError(f"Output '{name}' not found in profile '{profile_name}' (outputs: {', '.join(outputs)})")
    return str(name), dict(config)


def _check_not_shadowed(profiles: Mapping[str, Any], profile_name: str | None, output_names: set[str]) -> None:
    """Stop when an earlier profile holds another output of a name the run looks up.

    The run finds each output in the first profile of profiles.yml that has it, so an earlier
    profile's output of the same name would be used in place of the project's own.
    """
    if not profile_name:
        return
    own = profiles[profile_name].get("outputs") or {}
    for name in sorted(output_names):
        if not isinstance(own.get(name), Mapping):
            continue
        for other_name, other in profiles.items():
            if other_name == profile_name:
                break
            outputs = other.get("outputs") if isinstance(other, Mapping) else None
            if not isinstance(outputs, Mapping) or not isinstance(outputs.get(name), Mapping):
                continue
            if dict(outputs[name]) != dict(own[name]):
                raise UsageError(
                    f"Output '{name}' of profile '{profile_name}' is shadowed by profile '{other_name}'"
                    " earlier in profiles.yml; rename one of the two outputs"
                )
            break


def _write(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def _progress(index: int, total: int, result: Any) -> None:
    node = result.node
    status = {RunStatus.Success: "OK", RunStatus.Error: "ERROR", RunStatus.Skipped: "SKIP"}.get(
        result.status, str(result.status).upper()
    )
    kind = getattr(node, "resource_type", "node")
    line = f"{index:>3} of {total}  {status:<5} {kind} {node.name} [{result.execution_time:.2f}s]"
    # A database error's quoted SQL and caret lines stay in the run result.
    message = str(result.message or "").strip().splitlines()
    if message:
        line += f"  {message[0]}"
    _write(line)


def _check_listed(profiles: Mapping[str, Any], path: str) -> None:
    """Refuse an output the listing cannot show: a name that is not text, a type that is not."""
    from wend.extraction.cartographer import supported_types

    for profile_name, profile in profiles.items():
        outputs = profile.get("outputs") if isinstance(profile, Mapping) else None
        if not isinstance(outputs, Mapping):
            continue
        for output_name, output in outputs.items():
            if not isinstance(output_name, str):
                raise UsageError(f"{path}: output name {output_name!r} of profile '{profile_name}' must be text:"
                                 " put it in quotes")
            adapter_type = output.get("type") if isinstance(output, Mapping) else None
            if adapter_type is not None and not isinstance(adapter_type, str):
                raise UsageError(f"{path}: output '{output_name}' has unknown type '{adapter_type}'"
                                 f" (known types: {', '.join(supported_types())})")


def _sync(profiles: Mapping[str, Any], path: str, dry_run: bool) -> int:
    from wend.sync.addons import get_required_extensions, install_extensions
    from wend.sync.roster import extract_outputs, get_adapter_types
    from wend.sync.warden import ensure_sling

    for name in profiles:
        if not isinstance(name, str):
            raise UsageError(f"Profile name {name!r} in profiles.yml must be text: put it in quotes")
    _check_listed(profiles, path)
    outputs = extract_outputs(profiles)
    _write("Outputs:")
    for output in outputs:
        _write(f"  {output['_profile']}.{output['_name']:<20} {output.get('type') or '?'}")
    available, version, status = ensure_sling(dry_run=dry_run)
    _write(f"Sling:       {status}" + (f" ({version})" if version else ""))
    report = install_extensions(get_required_extensions(get_adapter_types(outputs)), dry_run=dry_run)
    _write("Extensions:  " + ", ".join(
        f"{name} {state}" + (f" ({state.reason})" if getattr(state, "reason", "") else "") for name, state in report))
    failed = [name for name, state in report if state == "failed"]
    return EXIT_OK if (available or dry_run) and not failed else EXIT_FAILED


def _settle_home(project_dir: str) -> None:
    try:
        toolchain.settle_home(os.path.join(project_dir, LOCK_DIR))
    except RuntimeError as exc:
        raise UsageError(str(exc)) from None


def run(argv: list[str] | None = None) -> int:
    with contextlib.ExitStack() as held:
        return _run(argv, held)


def _run(argv: list[str] | None, held: contextlib.ExitStack) -> int:
    options = _parser().parse_args(argv)
    if options.debug:
        for name in ("wend", *MOVEMENT_LOGGERS):
            logging.getLogger(name).setLevel(logging.DEBUG)
    toolchain.prepare()
    sessions.name_sessions()
    run_files.sweep_once()  # the temporary folders of runs that were killed
    if options.command == "sync":
        profiles_dir = _profiles_dir(options.profiles_dir)  # before HOME may change
        if not options.dry_run:
            _settle_home(options.project_dir)
        logger.debug("profiles.yml read: %s", os.path.abspath(os.path.join(profiles_dir, PROFILES_FILE)))
        return _sync(_profiles(profiles_dir), os.path.join(profiles_dir, PROFILES_FILE), options.dry_run)

    # The project parser (Jinja, YAML) loads once the command is known: `--help` and sync need none of it.
    from kiln.parser import load_manifest, load_project

    project = load_project(options.project_dir)
    # One run at a time reads and writes the project's targets, cache and record: a second run
    # is refused before it connects anywhere.
    held.enter_context(holding(project.root, f"wend {options.command}"))
    profiles_dir = _profiles_dir(options.profiles_dir)  # before HOME may change
    profiles_path = os.path.join(profiles_dir, PROFILES_FILE)
    _settle_home(project.root)
    profiles = _profiles(profiles_dir)
    logger.debug("profiles.yml read: %s", os.path.abspath(profiles_path))
    target_name, _ = _target(profiles, project.profile, options.target, profiles_path)
    rendered = render_profiles(profiles, profiles_path)
    rendered.refuse(str(project.profile), [target_name])
    profiles = rendered.profiles
    credentials = dict(profiles[project.profile]["outputs"][target_name])
    name_outputs(profiles[project.profile]["outputs"])
    config = RuntimeConfig(
        target_name=target_name, credentials=credentials,
        project_root=project.root, seed_paths=project.seed_paths, connections=connections,
    )
    from wend.config.feeds import load_feeds
    from wend.tasks.preflight import Profile, check_project
    from wend.tasks.paths.place import output_schema

    manifest = load_manifest(project, default_schema=output_schema(credentials))
    feeds = load_feeds(project.root)
    # Every output name the run looks up: the active one, the models' targets, the sources' connections.
    looked_up = {target_name, *(c for c in feeds.values() if isinstance(c, str))}
    looked_up.update(str(node.config.target) for node in manifest.nodes.values() if node.config.target)
    _check_not_shadowed(profiles, project.profile, looked_up)
    profile = Profile(profiles_path, str(project.profile), profiles[project.profile]["outputs"], target_name,
                      options.target, rendered.output_faults(str(project.profile)))
    from wend.extraction.carriage.sqlite_values import one_read_per_run

    # A SQLite table's values are read once, for the checks and the run together.
    held.enter_context(one_read_per_run())
    check_project(manifest, feeds, profile, read_columns=options.command == "build")
    outputs = profiles[project.profile].get("outputs") or {}
    sessions.track(outputs[name] for name in sorted(looked_up) if isinstance(outputs.get(name), Mapping))
    args = Args(
        select=options.select, PROFILES_DIR=profiles_dir, PROJECT_DIR=project.root,
        target=options.target, full_refresh=getattr(options, "full_refresh", False), profiles=profiles,
    )
    if options.command == "seed":
        from wend.tasks.seed import WendSeedTask as task_type
    elif options.command == "build":
        from wend.tasks.build import WendBuildTask as task_type
    else:
        from wend.tasks.retract import WendRetractTask as task_type
    task = task_type(args, config, manifest)
    if options.command != "retract":
        task.on_result = _progress
    results = task.run()
    if options.command != "retract":
        counts = {status: sum(1 for r in results if r.status == status) for status in RunStatus}
        _write("Done. " + ", ".join(f"{status.value}={n}" for status, n in counts.items() if n or status == RunStatus.Error))
        ok = all(result.status == RunStatus.Success for result in results)
    else:
        ok = task.interpret_results(results)
    return EXIT_OK if ok else EXIT_FAILED


def _tolerant_terminal() -> None:
    """Characters the terminal's encoding cannot show are written as backslash escapes, so that a
    progress or error line never stops the run."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


# The loggers whose errors are a node's error, which its progress line shows.
NODE_ERRORS_SHOWN = ("wend.runners.sower", "wend.tasks.paths.runner")
# The loggers of the Sling movements, whose warnings stay off the console.
MOVEMENT_LOGGERS = ("wend.extraction.ferry", "wend.extraction.duck_moves")


def _without_errors(record: logging.LogRecord) -> bool:
    return record.levelno < logging.ERROR


def main(argv: list[str] | None = None) -> int:
    _tolerant_terminal()
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s", stream=sys.stderr)
    logging.getLogger("wend").setLevel(logging.NOTSET)
    # Sling's raw output is for the log file; the node's progress line carries its error.
    for name in MOVEMENT_LOGGERS:
        logging.getLogger(name).setLevel(logging.ERROR)
    # Node errors are logged by their runners too; the progress line already shows them (their
    # warnings are shown).
    for name in NODE_ERRORS_SHOWN:
        node_logger = logging.getLogger(name)
        if _without_errors not in node_logger.filters:
            node_logger.addFilter(_without_errors)
    if interrupts.reraise_stop not in STOP_CHECKS:
        STOP_CHECKS.append(interrupts.reraise_stop)
    with interrupts.signals_handled():
        try:
            code = run(argv)
            sys.stdout.flush()  # a closed pipe shows here, not at the interpreter's exit
            return code
        except (UsageError, KilnRuntimeError, ProjectBusy) as exc:
            sys.stderr.write(f"wend: error: {exc}\n")
            return EXIT_BAD_INPUT
        except interrupts.Terminated:
            sessions.end_run_sessions()
            sys.stderr.write("wend: terminated\n")
            return 128 + signal.SIGTERM
        except KeyboardInterrupt:
            sessions.end_run_sessions()
            sys.stderr.write("wend: interrupted\n")
            return 128 + signal.SIGINT
        except BrokenPipeError:
            # The reader of standard output went away (`wend build | head -1`): the run stops
            # between two nodes, as on an interrupt, and says so on standard error.
            sessions.end_run_sessions()
            _output_closed()
            return 128 + signal.SIGPIPE


def _output_closed() -> None:
    """Point standard output at /dev/null, so that nothing more fails on it (the interpreter's
    last flush included), and say why the run stopped where it can still be read."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass  # a standard output without a file (a test's capture)
    finally:
        os.close(devnull)
    try:
        sys.stderr.write("wend: stopped: standard output was closed\n")
        sys.stderr.flush()
    except OSError:
        pass


if __name__ == "__main__":
    raise SystemExit(main())
