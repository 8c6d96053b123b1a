// quilex_frame_nv
