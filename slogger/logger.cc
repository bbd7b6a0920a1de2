#include "slogger/logger.h"
