// Where a document's stored merged image is: the composite readers take it
// from the one walk of the file's sections.
#pragma once

#include "psd/sections.h"
