#include "tumbrel/tumbrel.h"

// Placeholder until the Tumbrel conversion is built.
void ConvertTumbrelSystem() {}
