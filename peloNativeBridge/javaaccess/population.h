// population.h: the start every structure and bit-field population call shares.
#pragma once

#include <cstdint>

namespace pnb {

// Writes the call's diagnostic, makes sure of the connection and checks the
// object and the table of count entries; tableName names the table in the
// text of a null one ("field table").  0, or the status that ends the call
// with the last error text set.
int beginPopulation(const char* function, const char* object, const void* table, uint64_t count, const char* tableName);

}  // namespace pnb
