#include <quor/quor.h>
