"""The values of profiles.yml as a run uses them: `env_var('NAME')` and `env_var('NAME', 'default')`
rendered from the environment.

A value holding template marks is parsed by Jinja2 and must consist of text and those calls
alone; anything else (filters, other names, blocks, comments) is refused unevaluated, and an
unset variable without a default is refused, each naming the output, the key and the variable.
An output that cannot be rendered keeps its written values and its refusal, which the run
raises when it uses that output.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from kiln_common.exceptions import KilnRuntimeError

logger = logging.getLogger(__name__)

TEMPLATE_MARKS = ("{{", "{%", "{#")
ENV_VAR = "env_var"
ALLOWED_FORMS = "env_var('NAME') or env_var('NAME', 'default')"
# Lexer tokens that open template text other than an expression.
_OTHER_TEMPLATE_TOKENS = ("block_begin", "comment_begin", "linestatement_begin", "linecomment_begin")


class ProfileValueError(KilnRuntimeError):
    """A value of profiles.yml that cannot be rendered."""


class Unset(Exception):
    def __init__(self, variable: str) -> None:
        super().__init__(variable)
        self.variable = variable


@dataclass(frozen=True)
class RenderedProfiles:
    """profiles.yml with its outputs' values rendered, and the refusal of each output that could not be."""

    profiles: dict[str, Any]
    faults: dict[tuple[str, str], str] = field(default_factory=dict)  # (profile, output) -> line

    def refuse(self, profile: str, outputs: Iterable[str]) -> None:
        """Raise the refusal of the first of `outputs` of `profile` that could not be rendered."""
        for name in sorted(map(str, outputs)):
            fault = self.faults.get((profile, name))
            if fault:
                raise ProfileValueError(fault)

    def output_faults(self, profile: str) -> dict[str, str]:
        return {output: line for (owner, output), line in self.faults.items() if owner == profile}


def _environment() -> Any:
    from jinja2 import StrictUndefined
    from jinja2.sandbox import ImmutableSandboxedEnvironment

    env = ImmutableSandboxedEnvironment(undefined=StrictUndefined, autoescape=False, keep_trailing_newline=True)
    env.globals.clear()
    env.filters.clear()
    env.tests.clear()
    return env


def _env_var(variable: str, *default: Any) -> str:
    if variable in os.environ:
        return os.environ[variable]
    if default:
        return str(default[0])
    raise Unset(variable)


def _is_env_var_call(node: Any) -> bool:
    from jinja2 import nodes

    return (
        isinstance(node, nodes.Call) and isinstance(node.node, nodes.Name) and node.node.name == ENV_VAR
        and not node.kwargs and node.dyn_args is None and node.dyn_kwargs is None and len(node.args) in (1, 2)
        and all(isinstance(arg, nodes.Const) for arg in node.args) and isinstance(node.args[0].value, str)
        and (len(node.args) == 1 or isinstance(node.args[1].value, (str, int, float)))
    )


def _only_env_vars(env: Any, text: str) -> bool:
    """Whether `text` is plain text and env_var calls, checked before anything is evaluated."""
    from jinja2 import TemplateSyntaxError, nodes

    try:
        if any(token in _OTHER_TEMPLATE_TOKENS for _, token, _ in env.lex(text)):
            return False
        template = env.parse(text)
    except TemplateSyntaxError:
        return False
    for statement in template.body:
        if not isinstance(statement, nodes.Output):
            return False
        for part in statement.nodes:
            if not isinstance(part, nodes.TemplateData) and not _is_env_var_call(part):
                return False
    return True


def render_text(text: str, env: Any = None) -> str:
    """`text` with its env_var calls replaced by their values.

    Raises ValueError when it holds other template text, `Unset` for a variable without a value."""
    if not any(mark in text for mark in TEMPLATE_MARKS):
        return text
    env = env or _environment()
    if not _only_env_vars(env, text):
        raise ValueError(text)
    return str(env.from_string(text).render({ENV_VAR: _env_var}))


def _render_value(value: Any, env: Any) -> Any:
    if isinstance(value, str):
        return render_text(value, env)
    if isinstance(value, Mapping):
        return {k: _render_value(v, env) for k, v in value.items()}
    if isinstance(value, list):
        return [_render_value(v, env) for v in value]
    return value


def render_output(config: Mapping[str, Any], where: str, name: str, env: Any = None) -> dict[str, Any]:
    """A new output config with every value rendered; ProfileValueError names the key (never its value)."""
    env = env or _environment()
    rendered: dict[str, Any] = {}
    for key, value in config.items():
        try:
            rendered[key] = _render_value(value, env)
        except Unset as unset:
            raise ProfileValueError(
                f"{where}: output '{name}' has '{key}' from env_var('{unset.variable}'), and {unset.variable}"
                f" is not set; set it or give a default: env_var('{unset.variable}', 'default')"
            ) from None
        except ValueError:
            raise ProfileValueError(
                f"{where}: output '{name}' has template text in '{key}' other than {ALLOWED_FORMS};"
                " write the value itself or one of those"
            ) from None
    return rendered


def render_profiles(raw: Mapping[str, Any], where: str) -> RenderedProfiles:
    """A copy of the raw profiles mapping with every output's values rendered; `raw` is unchanged."""
    env = _environment()
    profiles: dict[str, Any] = {}
    faults: dict[tuple[str, str], str] = {}
    for profile_name, profile in raw.items():
        outputs = profile.get("outputs") if isinstance(profile, Mapping) else None
        if not isinstance(outputs, Mapping):
            profiles[profile_name] = profile
            continue
        rendered_outputs: dict[Any, Any] = {}
        for output_name, config in outputs.items():
            rendered_outputs[output_name] = config
            if not isinstance(config, Mapping):
                continue
            try:
                rendered_outputs[output_name] = render_output(config, where, str(output_name), env)
            except ProfileValueError as exc:
                faults[(str(profile_name), str(output_name))] = str(exc)
        profiles[profile_name] = {**profile, "outputs": rendered_outputs}
    return RenderedProfiles(profiles, faults)


def rendered(raw: Mapping[str, Any], profiles_dir: str) -> dict[str, Any]:
    """The profiles read from `profiles_dir` with their values rendered; an output that cannot be
    rendered keeps its written values (the command that uses it has refused it already)."""
    return render_profiles(raw, os.path.join(profiles_dir, "profiles.yml")).profiles
