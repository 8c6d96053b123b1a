// quilex_submit
