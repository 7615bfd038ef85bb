# Model and image loaders: glTF/GLB (with a write-and-reload check), Draco
# files and images.
if(TARGET q_loaders)
  q_fuzz(loaders_gltf_fuzz SOURCES loaders_gltf_fuzz.cpp DEPS q_loaders SEEDS fuzz/seeds/loaders_gltf)
  q_fuzz(loaders_image_fuzz SOURCES loaders_image_fuzz.cpp DEPS q_loaders
         SEEDS server/tests/fixtures)
endif()
