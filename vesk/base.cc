#include "vesk/base.h"
