// quilex_npn
