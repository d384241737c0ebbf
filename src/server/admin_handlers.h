#pragma once
// The list, add and delete handlers of the administration service, under
// their paths.
#include <string>

#include "server/router.h"

class Backends;

Routes adminRoutes(const std::string& token, Backends& backends);
