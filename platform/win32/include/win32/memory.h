// Owned by the services half of the layer; filled in there.
#pragma once

#include "win32/base.h"
