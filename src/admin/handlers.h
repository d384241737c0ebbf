#pragma once
// The list, add and delete handlers of the administration service, under
// their paths.
#include <string>

#include "admin/router.h"

class Registry;

Routes admin_routes(const std::string& token, Registry& registry);
