// wire_peer
