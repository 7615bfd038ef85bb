#include "ui/fields/field_widget.hpp"
