# Local platform service: upload bodies come from any client on the network.
if(TARGET q_server)
  q_fuzz(server_multipart_fuzz SOURCES server_multipart_fuzz.cpp DEPS q_server SEEDS fuzz/seeds/server_multipart)
endif()
