// recv_flow_control_test
