// frame_nv_test
