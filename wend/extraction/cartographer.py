"""Sling connection URLs: one profile output config in, the URL of its adapter type out.

The URL carries the connection's credentials, so it goes to Sling and nowhere else: nothing
here logs it, and no error raised here quotes a config value other than the adapter type and
the path of a SQLite file.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import Any
from urllib.parse import quote, quote_plus

_ABSENT = object()


def _safe(val: Any, default: str = "") -> str:
    """A config value as URL text, written as configured (nothing encoded)."""
    if val is None:
        return default
    if isinstance(val, str):
        return val
    return str(val)


def _quote(val: Any) -> str:
    """A config value form-encoded for a query parameter (a blank becomes "+")."""
    if val is None:
        return ""
    return quote_plus(_safe(val), safe="")


def _userinfo(val: Any) -> str:
    """A user name, password or token percent-encoded for the user-info of a URL.

    Sling decodes the user-info with "+" kept as a plus sign, so a blank is written "%20"
    here; everything else is encoded as in `_quote`.
    """
    if val is None:
        return ""
    return quote(_safe(val), safe="")


def _first(c: Mapping[str, Any], *keys: str, default: Any = None) -> Any:
    """The value of the first key present in the config (whatever the value), else the default."""
    for key in keys:
        value = c.get(key, _ABSENT)
        if value is not _ABSENT:
            return value
    return default


def _query(params: list[tuple[str, Any]]) -> str:
    """"?" and the set parameters joined with "&", or empty text when none is set."""
    written = [f"{name}={_quote(value)}" for name, value in params if value]
    return "?" + "&".join(written) if written else ""


def _ssl_mode(c: Mapping[str, Any], default: str) -> str:
    mode = _safe(_first(c, "sslmode", default=default))
    return "disable" if mode in ("prefer", "allow") else mode


# Time-out keys of a profile, under the names of its client library, and the URL parameters
# that carry them to Sling's drivers. Unset keys add nothing: Sling's start-up bound comes from
# its environment. PostgreSQL's keepalive keys become the server's settings for the same link.
_POSTGRES_TIMEOUT_PARAMS = (
    ("connect_timeout", "connect_timeout"),
    ("options", "options"),
    ("keepalives_idle", "tcp_keepalives_idle"),
    ("keepalives_interval", "tcp_keepalives_interval"),
    ("keepalives_count", "tcp_keepalives_count"),
    ("tcp_user_timeout", "tcp_user_timeout"),
)
_MYSQL_TIMEOUT_PARAMS = (("connect_timeout", "timeout"), ("read_timeout", "readTimeout"), ("write_timeout", "writeTimeout"))


def _timeout_params(c: Mapping[str, Any], params: tuple[tuple[str, str], ...], unit: str = "") -> list[str]:
    """`name=value` for each time-out key the config sets, a number followed by `unit`."""
    written = []
    for key, name in params:
        value = c.get(key)
        if value in (None, ""):
            continue
        try:
            text = _quote(value) if key == "options" else f"{float(value):g}{unit}"
        except (TypeError, ValueError):
            raise ValueError(f"The profile's '{key}' must be a number") from None
        written.append(f"{name}={text}")
    return written


def _server_userinfo(c: Mapping[str, Any], *user_keys: str) -> str:
    user = _userinfo(_first(c, *user_keys))
    password = _userinfo(_first(c, "password", "pass"))
    return f"{user}:{password}"


def _map_postgres(c: Mapping[str, Any]) -> str:
    host = _safe(_first(c, "host", default="localhost"))
    port = _safe(_first(c, "port", default="5432"))
    database = _safe(_first(c, "dbname", "database"))
    url = f"postgres://{_server_userinfo(c, 'user')}@{host}:{port}/{database}?sslmode={_ssl_mode(c, 'disable')}"
    schema = c.get("schema")
    if schema:
        url += f"&search_path={_quote(schema)}"
    return "&".join([url, *_timeout_params(c, _POSTGRES_TIMEOUT_PARAMS)])


def _map_redshift(c: Mapping[str, Any]) -> str:
    host = _safe(_first(c, "host"))
    port = _safe(_first(c, "port", default="5439"))
    database = _safe(_first(c, "dbname", "database"))
    return f"redshift://{_server_userinfo(c, 'user')}@{host}:{port}/{database}?sslmode={_ssl_mode(c, 'require')}"


MYSQL_PACKET_PARAM = "maxAllowedPacket=0"


def _map_mysql(c: Mapping[str, Any]) -> str:
    host = _safe(_first(c, "host", "server", default="localhost"))
    port = _safe(_first(c, "port", default="3306"))
    database = _safe(_first(c, "database", "schema"))
    url = f"mysql://{_server_userinfo(c, 'user', 'username')}@{host}:{port}/{database}"
    # The driver reads the server's max_allowed_packet and sizes its statements by it; past it,
    # the server's error names the limit instead of a reset connection.
    params = [*_timeout_params(c, _MYSQL_TIMEOUT_PARAMS, "s"), MYSQL_PACKET_PARAM]
    return url + "?" + "&".join(params)


def _map_sqlserver(c: Mapping[str, Any]) -> str:
    host = _safe(_first(c, "host", "server"))
    port = _safe(_first(c, "port", default="1433"))
    database = _safe(_first(c, "database"))
    url = f"sqlserver://{_server_userinfo(c, 'user')}@{host}:{port}/{database}"
    params = []
    encrypt = c.get("encrypt")
    if encrypt is not None:
        params.append(f"encrypt={_safe(encrypt).lower()}")
    trust = _first(c, "trust_cert", "TrustServerCertificate")
    if trust is not None:
        params.append(f"TrustServerCertificate={_safe(trust).lower()}")
    elif encrypt is not None and not encrypt:
        params.append("TrustServerCertificate=true")
    return url + ("?" + "&".join(params) if params else "")


def _map_oracle(c: Mapping[str, Any]) -> str:
    host = _safe(_first(c, "host"))
    port = _safe(_first(c, "port", default="1521"))
    service = _safe(_first(c, "service", "database"))
    return f"oracle://{_server_userinfo(c, 'user')}@{host}:{port}?service_name={service}"


def _map_clickhouse(c: Mapping[str, Any]) -> str:
    user = _userinfo(_first(c, "user", "username", default="default"))
    password = _userinfo(_first(c, "password", "pass"))
    host = _safe(_first(c, "host", default="localhost"))
    port = _safe(_first(c, "port", default="9000"))
    database = _safe(_first(c, "database", "schema", default="default"))
    return f"clickhouse://{user}:{password}@{host}:{port}/{database}"


def _map_trino(c: Mapping[str, Any]) -> str:
    user = _userinfo(_first(c, "user"))
    host = _safe(_first(c, "host"))
    port = _safe(_first(c, "port", default="8080"))
    catalog = _safe(_first(c, "catalog", "database"))
    return f"trino://{user}@{host}:{port}/{catalog}" + _query([("schema", c.get("schema"))])


def _map_snowflake(c: Mapping[str, Any]) -> str:
    account = _safe(_first(c, "account"))
    database = _safe(_first(c, "database"))
    params = [(key, c.get(key)) for key in ("schema", "warehouse", "role")]
    return f"snowflake://{_server_userinfo(c, 'user')}@{account}/{database}" + _query(params)


def _map_bigquery(c: Mapping[str, Any]) -> str:
    project = _safe(_first(c, "project", "database"))
    dataset = _safe(_first(c, "dataset", "schema"))
    return f"bigquery://{project}" + _query([("dataset", dataset), ("location", c.get("location"))])


def _map_databricks(c: Mapping[str, Any]) -> str:
    token = _userinfo(_safe(_first(c, "token")))
    host = _safe(_first(c, "host"))
    port = _safe(_first(c, "port", default="443"))
    http_path = _safe(_first(c, "http_path")).lstrip("/")
    params = [(key, c.get(key)) for key in ("catalog", "schema")]
    return f"databricks://token:{token}@{host}:{port}/{http_path}" + _query(params)


def _map_duckdb(c: Mapping[str, Any]) -> str:
    path = _safe(_first(c, "path", "database", default=":memory:"))
    # Sling reads only the path part of a DuckDB URL: a relative file path would be taken
    # for a host and lost, so it is anchored at the working directory.
    if path and ":" not in path and not os.path.isabs(path):
        path = os.path.abspath(path)
    return "duckdb://" + path


# Characters that Sling takes in a SQLite file path as parts of a URL ("#", "?", "%41" for "A"),
# whether encoded or not; it cannot parse a path holding a control character.
_SQLITE_URL_CHARACTERS = "#?%"


def sqlite_path_fault(path: str) -> str | None:
    """Why Sling cannot open the SQLite file `path`; none when it can."""
    bad = next((ch for ch in path if ch in _SQLITE_URL_CHARACTERS or not ch.isprintable() and ch != " "), None)
    return None if bad is None else f"its path holds {bad!r}, which Sling reads as part of a URL"


def _map_sqlite(c: Mapping[str, Any]) -> str:
    path = _safe(_first(c, "path", "database"))
    fault = sqlite_path_fault(path)
    if fault is not None:
        raise ValueError(f"Sling cannot use the SQLite file '{path}': {fault}")
    return "sqlite://" + path


def _map_s3(c: Mapping[str, Any]) -> str:
    params = [(key, c.get(key)) for key in ("region", "access_key_id", "secret_access_key")]
    return "s3://" + _safe(_first(c, "bucket")) + _query(params)


def _map_gcs(c: Mapping[str, Any]) -> str:
    return "gs://" + _safe(_first(c, "bucket")) + _query([("project", c.get("project"))])


def _map_azure(c: Mapping[str, Any]) -> str:
    account = _safe(_first(c, "account"))
    container = _safe(_first(c, "container"))
    return f"azure://{account}/{container}" + _query([("access_key", c.get("access_key"))])


_MAPPERS: dict[str, Callable[[Mapping[str, Any]], str]] = {
    "postgres": _map_postgres,
    "redshift": _map_redshift,
    "mysql": _map_mysql,
    "mariadb": _map_mysql,
    "sqlserver": _map_sqlserver,
    "snowflake": _map_snowflake,
    "bigquery": _map_bigquery,
    "databricks": _map_databricks,
    "oracle": _map_oracle,
    "clickhouse": _map_clickhouse,
    "trino": _map_trino,
    "duckdb": _map_duckdb,
    "sqlite": _map_sqlite,
    "s3": _map_s3,
    "gcs": _map_gcs,
    "azure": _map_azure,
}


def supported_types() -> list[str]:
    """The adapter types that have a Sling URL form, in ascending order."""
    return sorted(_MAPPERS)


def map_to_sling_url(output_config: Mapping[str, Any]) -> str:
    """The Sling connection URL of one profile output config."""
    adapter_type = output_config.get("type")
    if not adapter_type:
        raise ValueError("Output config must have a 'type' field")
    mapper = _MAPPERS.get(adapter_type)
    if mapper is None:
        raise ValueError(
            f"Unsupported adapter type '{_safe(adapter_type)}'. Supported: {', '.join(supported_types())}"
        )
    return mapper(output_config)
