// frame_roundtrip_test
