# Local storage: values read back from the settings database and the caches
# (sealed secrets, timestamps) come from files anyone could have edited.
if(TARGET q_cache)
  q_fuzz(cache_stored_values_fuzz SOURCES cache_stored_values_fuzz.cpp DEPS q_cache
         SEEDS fuzz/seeds/cache_stored_values resources/config)
endif()
