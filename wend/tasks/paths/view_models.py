"""The project's view models on a model's target, which a rebuild of the model builds again
when they stand over its old table (see in_place)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from kiln.node_types import NodeType
from wend.tasks import in_place, target_ddl
from wend.tasks.paths.place import Place, plain_relation, schema_on

if TYPE_CHECKING:
    from wend.tasks.paths.runner import WendModelRunner


def view_models(runner: WendModelRunner, manifest: Any, place: Place) -> in_place.ViewModels:
    """The enabled view models built on the same output as the runner's model, by their
    relation as the target stores it."""
    if place.adapter_type not in in_place.KEEPING_TYPES:
        return {}
    context = runner.context
    target = runner.resolution().target
    models: dict[tuple[str, str], in_place.ViewModel] = {}
    for node in manifest.nodes.values():
        resolved = context.resolved.get(node.unique_id)
        if (node.resource_type != NodeType.Model or node.config.materialized != "view"
                or not node.config.enabled or resolved is None or resolved.target != target):
            continue
        schema = schema_on(node, target, context.default_target, place.config)
        stored = [target_ddl.stored_name(place.adapter_type, part) for part in (schema, node.name)]
        models[in_place.view_key(*stored)] = in_place.ViewModel(
            plain_relation(schema, node.name), lambda node=node: _rendered(runner, manifest, node, place),
        )
    return models


def _rendered(runner: WendModelRunner, manifest: Any, node: Any, place: Place) -> str:
    """A view model's SQL, its inputs named on the target, as its own build renders it."""
    view = type(runner)(runner.config, runner.adapter, node)
    view.set_run_context(runner.context)
    foreign = sorted({item.location for item in view.inputs(manifest) if item.location != runner.resolution().target})
    if foreign:
        raise RuntimeError(f"a view cannot read inputs on other outputs ({', '.join(foreign)})")
    return view.render(manifest, lambda item: plain_relation(item.schema, item.identifier), place.adapter_type)
