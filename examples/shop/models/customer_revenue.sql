-- Crucible: joins the crm DuckDB file with the SQLite file; the purchase filter is pushed
-- down into the events extraction.
select
    c.customer_id,
    c.name,
    sum(e.quantity * p.price_cents) / 100.0 as revenue,
    p.currency
from {{ source('crm', 'events') }} e
join {{ source('crm', 'customers') }} c on c.customer_id = e.customer_id
join {{ source('legacy', 'products') }} p on p.product_id = e.product_id
where e.kind = 'purchase'
group by c.customer_id, c.name, p.currency
