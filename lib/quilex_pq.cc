// quilex_pq
