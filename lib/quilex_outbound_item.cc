// quilex_outbound_item
