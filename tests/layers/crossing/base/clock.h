#include "engine/net.h"
