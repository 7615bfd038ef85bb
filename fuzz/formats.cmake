# Package files: a published game downloaded from anywhere, or opened from disk.
if(TARGET q_formats)
  q_fuzz(formats_package_fuzz SOURCES formats_package_fuzz.cpp DEPS q_formats SEEDS fuzz/seeds/formats_package)
endif()
