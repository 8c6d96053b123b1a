// quilex_frame
