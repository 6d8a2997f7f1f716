{{ config(materialized='incremental', incremental_key='occurred_at',
          incremental_source='crm.events', unique_key='event_id') }}
-- Incremental crucible model: later builds extract only events past the newest one kept.
select
    e.event_id,
    e.customer_id,
    p.name as product,
    e.quantity * p.price_cents as amount_cents,
    e.occurred_at
from {{ source('crm', 'events') }} e
join {{ source('legacy', 'products') }} p on p.product_id = e.product_id
where e.kind = 'purchase'
