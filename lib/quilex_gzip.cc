// quilex_gzip
