// quilex_frame_control
