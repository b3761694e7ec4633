// Owned by the synchronisation half of the layer; filled in there.
#pragma once

#include "win32/base.h"
