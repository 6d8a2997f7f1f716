"""The project's view models on an output, which a rebuild of a table there builds again where
they stand over the old one (see in_place)."""

from __future__ import annotations

from typing import Any

from kiln.node_types import NodeType
from wend.tasks import in_place, target_ddl
from wend.tasks.paths.place import RunContext, schema_on


def view_models(context: RunContext, manifest: Any, target: str, config: Any, adapter: Any) -> in_place.ViewModels:
    """The enabled view models built on the output `target`, by their relation as the target
    stores it; kept for the run. `config` and `adapter` are the run's, for the models' runners."""
    output = context.output(target)
    adapter_type = str(output.get("type"))
    if adapter_type not in in_place.KEEPING_TYPES:
        return {}
    if target in context.view_models:
        return context.view_models[target]
    models: dict[tuple[str, str], in_place.ViewModel] = {}
    for node in manifest.nodes.values():
        resolved = context.resolved.get(node.unique_id)
        if (node.resource_type != NodeType.Model or node.config.materialized != "view"
                or not node.config.enabled or resolved is None or resolved.target != target):
            continue
        schema = schema_on(node, target, context.default_target, output)
        stored = [target_ddl.stored_name(adapter_type, part) for part in (schema, node.name)]
        models[in_place.view_key(*stored)] = in_place.ViewModel(
            *stored, lambda node=node: _rendered(context, manifest, node, target, adapter_type, config, adapter),
        )
    context.view_models[target] = models
    return models


def _rendered(context: RunContext, manifest: Any, node: Any, target: str, adapter_type: str, config: Any,
              adapter: Any) -> str:
    """A view model's SQL, its inputs named on the target, as its own build renders it."""
    from wend.tasks.paths.runner import WendModelRunner

    view = WendModelRunner(config, adapter, node)
    view.set_run_context(context)
    foreign = sorted({item.location for item in view.inputs(manifest) if item.location != target})
    if foreign:
        raise RuntimeError(f"a view cannot read inputs on other outputs ({', '.join(foreign)})")
    return view.render(manifest, lambda item: item.sql(adapter_type), adapter_type)
