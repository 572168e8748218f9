// Conversion of the Program Manager groups into folder files.
#pragma once

void ConvertProgramGroups();
