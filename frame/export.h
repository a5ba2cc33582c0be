// Marks the names that libQELServerPair exports; everything else is hidden.
#pragma once

#define QEL_EXPORT __attribute__((visibility("default")))
