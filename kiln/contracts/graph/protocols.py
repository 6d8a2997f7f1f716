"""Stand-in for the kiln framework's graph contract, kept to what wend uses.

These protocols list the attributes that wend's model resolution reads from the
manifest, its nodes and their configs, and nothing more. The framework's own
manifest and node classes must offer every attribute named here; wend itself
also copes with objects that lack some of them, and each docstring says what it
puts in the place of a missing attribute.

Look-ups by unique id go through ``Mapping.get`` and must give ``None`` for an
id the mapping does not hold; ``nodes`` is iterated in its own order.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Protocol, runtime_checkable


@runtime_checkable
class NodeConfigProtocol(Protocol):
    """The config of a model node.

    ``target``: the output name the model is built on; missing counts as ``None``.
    ``_extra``: further config entries, asked for the entry ``"target"`` when
    ``target`` is empty; missing or empty counts as an empty mapping.
    """

    @property
    def target(self) -> str | None: ...

    @property
    def _extra(self) -> Mapping[str, Any]: ...


@runtime_checkable
class DependsOnProtocol(Protocol):
    """The direct dependencies of a node.

    ``nodes``: the unique ids of the nodes it depends on, each a text, in the
    node's order; missing or empty counts as no dependencies.
    """

    @property
    def nodes(self) -> Sequence[str]: ...


@runtime_checkable
class GraphNodeProtocol(Protocol):
    """Any node of the manifest's ``nodes`` mapping.

    ``resource_type``: its kind; ``str()`` of it must be ``"model"`` for a model
    node. Missing counts as ``None`` (the node is not a model).
    """

    @property
    def resource_type(self) -> Any: ...


@runtime_checkable
class ModelNodeProtocol(GraphNodeProtocol, Protocol):
    """A model node.

    ``name``: the model's name; missing gives ``str(node)``.
    ``unique_id``: the model's unique id (``"model.<package>.<name>"``);
    missing gives the model's name.
    ``config``: a ``NodeConfigProtocol``; missing counts as ``None``.
    ``depends_on``: a ``DependsOnProtocol``; missing counts as ``None``
    (no dependencies).
    """

    @property
    def name(self) -> str: ...

    @property
    def unique_id(self) -> str: ...

    @property
    def config(self) -> NodeConfigProtocol | None: ...

    @property
    def depends_on(self) -> DependsOnProtocol | None: ...


@runtime_checkable
class SourceNodeProtocol(Protocol):
    """A source table of the manifest's ``sources`` mapping.

    ``source_name``: the name of its source group; missing gives ``""``.
    ``name``: the table's name; missing gives ``""``.
    ``schema``, ``identifier``: missing count as ``None``.
    """

    @property
    def source_name(self) -> str: ...

    @property
    def name(self) -> str: ...

    @property
    def schema(self) -> str | None: ...

    @property
    def identifier(self) -> str | None: ...


@runtime_checkable
class ManifestProtocol(Protocol):
    """The manifest of a loaded project.

    ``nodes``: unique id to node (models and every other kind), iterated in order.
    ``sources``: unique id to source node.
    Neither has a stand-in: a manifest without them fails where they are needed.
    """

    @property
    def nodes(self) -> Mapping[str, GraphNodeProtocol]: ...

    @property
    def sources(self) -> Mapping[str, SourceNodeProtocol]: ...
