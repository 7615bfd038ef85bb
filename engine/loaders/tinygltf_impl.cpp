// tinygltf's implementation, built with the settings of tinygltf.hpp.
// (Its file writers use std::ofstream even without file access enabled.)
#include <fstream>
#define TINYGLTF_IMPLEMENTATION
#include "engine/loaders/tinygltf.hpp"
