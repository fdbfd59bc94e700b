// Internal: the kernel's public declarations plus the testing hooks it defines.
#pragma once

#include <px/kernel.h>
#include <px/kernel_testing.h>
