#include "progman/progman.h"

// Placeholder until the group conversion is built.
void ConvertProgramGroups() {}
