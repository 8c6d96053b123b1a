// quilex_zlib_dict
