-- Direct Sling transfer: runs on the SQLite source, lands on the default target.
select product_id, name, price_cents, currency
from {{ source('legacy', 'products') }}
