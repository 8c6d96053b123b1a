// quilex_zlib
