// frame_control_test
