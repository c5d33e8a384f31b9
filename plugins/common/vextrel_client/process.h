#pragma once
#include "vextrel_platform/posix_process.h"
