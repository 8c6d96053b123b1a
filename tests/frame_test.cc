// frame_test
