// map_test
