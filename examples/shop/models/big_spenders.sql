-- One remote input (crm customers) and one local input (customer_revenue): the direct path
-- would run this on crm, where customer_revenue does not exist, so it runs in the crucible.
select c.customer_id, c.name, c.country, r.revenue, r.currency
from {{ source('crm', 'customers') }} c
join {{ ref('customer_revenue') }} r on r.customer_id = c.customer_id
where r.revenue > 40
