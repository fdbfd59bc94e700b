#include <px/color.h>
