{{ config(target='crm') }}
-- Pushdown on another target: built inside the crm database itself.
select customer_id, name, country, currency
from {{ source('crm', 'customers') }}
where active
