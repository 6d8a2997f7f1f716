-- Pushdown on the default target: a view over a seed.
select currency, rate_to_eur
from {{ ref('fx_rates') }}
