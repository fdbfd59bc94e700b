#include <px/image.h>
