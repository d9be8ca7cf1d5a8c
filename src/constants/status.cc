#include "constants/status.h"
