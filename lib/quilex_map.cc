// quilex_map
