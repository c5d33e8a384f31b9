// Opening a web page in the user's browser: is_web_url and open_in_browser, from the
// platform's opener.
#pragma once

#include "vextrel_platform/opener.h"
