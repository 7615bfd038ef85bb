# Content model: stored items and clipboard text are outside input.
if(TARGET q_model)
  q_fuzz(model_stored_form_fuzz SOURCES model_stored_form_fuzz.cpp DEPS q_model
         SEEDS platform/model/tests/fixtures)
  q_fuzz(model_serialized_blocks_fuzz SOURCES model_serialized_blocks_fuzz.cpp DEPS q_model
         SEEDS fuzz/seeds/model_serialized_blocks)
endif()
