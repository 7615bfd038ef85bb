// Keeps the plain-data header self-contained: it must compile on its own.
#include "engine/loaders/model_data.hpp"
